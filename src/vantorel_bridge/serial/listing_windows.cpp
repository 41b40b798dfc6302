// Serial port listing on Windows: the names from the registry's map of the
// serial ports present, each one's description from SetupAPI's Ports class.
#include "vantorel_bridge/serial/listing.hpp"

#include <windows.h>
#include <initguid.h>  // makes <devguid.h> define the class GUIDs, not only declare them
#include <devguid.h>
#include <setupapi.h>

#include <boost/system/system_error.hpp>

#include <map>
#include <memory>

namespace vb {
namespace {

[[noreturn]] void throw_system_failure(DWORD code, const char* operation) {
  throw boost::system::system_error(static_cast<int>(code), boost::system::system_category(), operation);
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A REG_SZ may or may not end in its NUL; `bytes` is what the registry gave.
std::wstring registry_text(const wchar_t* data, DWORD bytes) {
  std::wstring_view text(data, bytes / sizeof(wchar_t));
  if (auto nul = text.find(L'\0'); nul != text.npos) text = text.substr(0, nul);
  return std::wstring(text);
}

struct RegistryKey {
  HKEY key = nullptr;
  ~RegistryKey() {
    if (key) RegCloseKey(key);
  }
};

// COM port name -> the device's friendly name ("USB-SERIAL CH340 (COM3)").
std::map<std::wstring, std::string> port_descriptions() {
  std::map<std::wstring, std::string> out;
  HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) throw_system_failure(GetLastError(), "SetupDiGetClassDevsW");
  std::unique_ptr<void, decltype(&SetupDiDestroyDeviceInfoList)> owner(devices, &SetupDiDestroyDeviceInfoList);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
    RegistryKey settings;
    settings.key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (settings.key == INVALID_HANDLE_VALUE) {
      settings.key = nullptr;
      continue;
    }
    wchar_t name[256];
    DWORD type = 0, size = sizeof name;
    if (RegQueryValueExW(settings.key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
      continue;
    wchar_t friendly[512];
    DWORD friendly_size = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, nullptr,
                                           reinterpret_cast<BYTE*>(friendly), sizeof friendly, &friendly_size))
      continue;
    out[registry_text(name, size)] = utf8(registry_text(friendly, friendly_size));
  }
  return out;
}

}  // namespace

std::vector<PortEntry> list_serial_ports() {
  std::vector<PortEntry> out;
  RegistryKey map;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &map.key);
  if (r == ERROR_FILE_NOT_FOUND) return out;  // the map exists only while some port does
  if (r != ERROR_SUCCESS) throw_system_failure(static_cast<DWORD>(r), "RegOpenKeyExW");
  auto descriptions = port_descriptions();
  for (DWORD i = 0;; ++i) {
    wchar_t value_name[256], port[256];
    DWORD name_size = 256, type = 0, size = sizeof port;
    r = RegEnumValueW(map.key, i, value_name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(port), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r == ERROR_MORE_DATA) continue;  // not a port name: no COM name is that long
    if (r != ERROR_SUCCESS) throw_system_failure(static_cast<DWORD>(r), "RegEnumValueW");
    if (type != REG_SZ) continue;
    auto name = registry_text(port, size);
    auto found = descriptions.find(name);
    out.push_back({utf8(name), found == descriptions.end() ? "" : found->second});
  }
  return out;
}

}  // namespace vb
