// The check-up page that the bridge serves at "/": the files of
// src/vantorel_bridge/server/page/, embedded at build time by
// cmake/embed_page.cmake.
#pragma once
#include <span>
#include <string_view>

namespace vb::server {

struct PageFile {
  std::string_view path;  // where it is served: "/" for index.html, "/checkup.js"
  std::string_view type;  // its Content-Type
  std::string_view body;
};

std::span<const PageFile> page_files();

}  // namespace vb::server
