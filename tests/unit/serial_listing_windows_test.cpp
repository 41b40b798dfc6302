// The COM port listing against the registry's map of serial ports, which the
// test fills itself (a Wine prefix of its own has none).
#include "vantorel_bridge/serial/listing.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>

using namespace vb;

namespace {

const wchar_t* const SERIALCOMM = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Adds `port` to the map under `value` for the test's lifetime.
class MappedPort {
 public:
  MappedPort(const wchar_t* value, std::wstring port) : _value(value) {
    _status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, SERIALCOMM, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr,
                              &_key, nullptr);
    if (_status == ERROR_SUCCESS)
      _status = RegSetValueExW(_key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                               static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
  }
  ~MappedPort() {
    if (!_key) return;
    RegDeleteValueW(_key, _value);
    RegCloseKey(_key);
  }
  LSTATUS status() const { return _status; }

 private:
  const wchar_t* _value;
  HKEY _key = nullptr;
  LSTATUS _status;
};

}  // namespace

TEST(SerialPorts, ListsTheMappedNamesAPortWithoutADeviceHasNoDescription) {
  MappedPort com5(L"\\Device\\VbTest5", L"COM5"), com12(L"\\Device\\VbTest12", L"COM12");
  if (com5.status() == ERROR_ACCESS_DENIED) GTEST_SKIP() << "adding to the map needs administrator rights";
  ASSERT_EQ(com5.status(), ERROR_SUCCESS);
  ASSERT_EQ(com12.status(), ERROR_SUCCESS);
  auto ports = list_serial_ports();
  for (const char* name : {"COM5", "COM12"}) {
    auto found = std::find_if(ports.begin(), ports.end(), [&](const PortEntry& p) { return p.path == name; });
    ASSERT_NE(found, ports.end()) << name;
    EXPECT_EQ(found->description, "") << name;
  }
  // Logoff and shutdown reach a console process only while it has not
  // loaded user32; SetupAPI needs it only for its dialogs.
  EXPECT_EQ(GetModuleHandleW(L"user32.dll"), nullptr);
}
