# Turns the check-up page's files into byte arrays in one generated C++ file,
# at build time, so that the page is kept and edited as ordinary files and the
# bridge still needs nothing beside its binary.
#
#   cmake -DPAGE_DIR=src/vantorel_bridge/server/page -DOUTPUT=page_files.cpp
#         -DVERSION=0.2.0 -P cmake/embed_page.cmake
#
# index.html is served at "/", every other file at "/" and its name. Each
# file's @VB_VERSION@ becomes the bridge's version. The type comes from the
# name's ending; a file of any other kind stops the build.
file(GLOB files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT files)
set(VB_VERSION ${VERSION})
set(arrays "")
set(entries "")
set(n 0)
foreach(name ${files})
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "${PAGE_DIR}/${name}: only .html, .js and .css files are served")
  endif()
  set(served "/${name}")
  if(name STREQUAL "index.html")
    set(served "/")
  endif()
  file(READ ${PAGE_DIR}/${name} text)
  string(CONFIGURE "${text}" text @ONLY)
  # CMake reads bytes as hexadecimal only from a file.
  file(WRITE ${OUTPUT}.part "${text}")
  file(READ ${OUTPUT}.part hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Twenty bytes to a line (CMake's expressions have no counted repeats).
  string(REPEAT "0x..," 20 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${name}\nconstexpr unsigned char FILE_${n}[${size}] = {\n    ${bytes}};\n\n")
  string(APPEND entries "    {\"${served}\", \"${type}\", text(FILE_${n})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(REMOVE ${OUTPUT}.part)

set(code "// Made by cmake/embed_page.cmake from src/vantorel_bridge/server/page/; do not edit.
#include \"vantorel_bridge/server/page_files.hpp\"

namespace vb::server {
namespace {

${arrays}template <std::size_t N>
std::string_view text(const unsigned char (&bytes)[N]) {
  return {reinterpret_cast<const char*>(bytes), N};
}

}  // namespace

std::span<const PageFile> page_files() {
  static const PageFile files[] = {
${entries}  };
  return files;
}

}  // namespace vb::server
")
# Written only when it changed, so that an unchanged page compiles nothing.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${code}" @ONLY)
