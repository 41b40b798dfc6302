#include "vantorel_bridge/core/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <string_view>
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

std::shared_ptr<const std::string> shared_failure_text(const std::exception_ptr& e, TextFor reader) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const Error& own) {
    return reader == TextFor::console ? own.console_text() : own.text();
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

namespace {

// This file's own place in the tree gives where the tree's sources lie, as
// the compiler named them (the same prefix for every one of them).
constexpr std::string_view THIS_FILE = __FILE__;
constexpr std::string_view THIS_FILE_IN_TREE = "core/errors.cpp";
static_assert(THIS_FILE.ends_with("vantorel_bridge/core/errors.cpp"));

std::string in_tree(const boost::source_location& where) {
  constexpr auto root = THIS_FILE.substr(0, THIS_FILE.size() - THIS_FILE_IN_TREE.size());
  std::string_view file = where.file_name();
  if (!file.starts_with(root)) return {};
  return fmt::format("{}:{}", file.substr(root.size()), where.line());
}

}  // namespace

std::string failure_origin(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const Error& own) {
    return in_tree(own.where);
  } catch (const SystemError& own) {
    return in_tree(own.where);
  } catch (...) {
  }
  return {};
}

}  // namespace vb
