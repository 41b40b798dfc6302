#include "vantorel_bridge/core/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>
#include <typeinfo>

namespace vb {

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return true;
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string failure_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code().message();
  } catch (const std::system_error& se) {
    return se.code().message();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::shared_ptr<const std::string> shared_failure_text(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const Error& own) {
    return own.text();
  } catch (...) {
  }
  return std::make_shared<const std::string>(failure_text(e));
}

std::string failure_kind(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return boost::core::demangle(typeid(ex).name());
  } catch (...) {
    return "unknown";
  }
}

std::string failure_origin(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const Error& own) {
    return own.where.to_string();
  } catch (const SystemError& own) {
    return own.where.to_string();
  } catch (const boost::system::system_error& se) {
    if (se.code().has_location()) return se.code().location().to_string();
  } catch (...) {
  }
  return {};
}

}  // namespace vb
