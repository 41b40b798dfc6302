// Heavy headers shared by every translation unit; precompiled once.
#pragma once
#include <boost/asio.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
