// The Ruida commands the bridge builds itself and the one reply it parses.
// Every opcode byte has bit 7 set, every argument byte has it clear.
//
// A running job is paused, resumed and stopped by the process commands on
// the controller's command port, as RDWorks and LightBurn do (captures of an
// RDC6442S). The panel keys (A5 50/51) are the keypad's own: there the pause
// key toggles start and pause, and pressed on an idle controller it can start
// the stored job. They stay here for callers that mean a key.
#pragma once
#include "vantorel_bridge/core/bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vb::ruida {

inline constexpr std::uint8_t KEY_OPCODE = 0xA5;
inline constexpr std::uint8_t KEY_DOWN = 0x50;
inline constexpr std::uint8_t KEY_UP = 0x51;

inline constexpr std::uint8_t KEY_MINUS_X = 1;
inline constexpr std::uint8_t KEY_PLUS_X = 2;
inline constexpr std::uint8_t KEY_PLUS_Y = 3;
inline constexpr std::uint8_t KEY_MINUS_Y = 4;
inline constexpr std::uint8_t KEY_PULSE = 5;
inline constexpr std::uint8_t KEY_PAUSE = 6;
inline constexpr std::uint8_t KEY_ESCAPE = 7;
inline constexpr std::uint8_t KEY_ORIGIN = 8;
inline constexpr std::uint8_t KEY_STOP = 9;
inline constexpr std::uint8_t KEY_PLUS_Z = 10;
inline constexpr std::uint8_t KEY_MINUS_Z = 11;
inline constexpr std::uint8_t KEY_RESET = 90;

inline constexpr std::array<std::uint8_t, 2> PROCESS_STOP{0xD8, 0x01};
inline constexpr std::array<std::uint8_t, 2> PROCESS_PAUSE{0xD8, 0x02};
inline constexpr std::array<std::uint8_t, 2> PROCESS_RESUME{0xD8, 0x03};

inline constexpr std::array<std::uint8_t, 2> RAPID_MOVE_XY{0xD9, 0x10};
inline constexpr std::array<std::uint8_t, 2> RAPID_MOVE_Z{0xD9, 0x02};
inline constexpr std::uint8_t RAPID_OPTION_NONE = 2;
inline constexpr std::array<std::uint8_t, 2> HOME_XY{0xD8, 0x2A};
inline constexpr std::array<std::uint8_t, 2> HOME_Z{0xD8, 0x2C};

inline constexpr std::array<std::uint8_t, 2> CMD_MEM_READ{0xDA, 0x00};
inline constexpr std::array<std::uint8_t, 2> MEM_READ_REPLY{0xDA, 0x01};
inline constexpr std::size_t MEM_READ_REPLY_LEN = 9;

inline constexpr std::uint16_t MEM_MACHINE_STATUS = 0x0400;
inline constexpr std::uint16_t MEM_X_POS = 0x0421;
inline constexpr std::uint16_t MEM_Y_POS = 0x0431;
inline constexpr std::uint16_t MEM_Z_POS = 0x0441;

std::array<std::uint8_t, 3> key_press(std::uint8_t key, bool down = true);
std::array<std::uint8_t, 13> rapid_move_xy(std::int64_t x_um, std::int64_t y_um);
std::array<std::uint8_t, 8> rapid_move_z(std::int64_t z_um);
// How many memory reads (DA 00) a raw command stream holds: each is answered
// by a reply of its own after the acknowledgement.
std::size_t count_mem_reads(std::span<const std::uint8_t> raw);
// The first bytes of the reply to a memory read of `addr`: DA 01 <addr>.
std::array<std::uint8_t, 4> mem_reply_header(std::uint16_t addr);
// The header the reply to `question` begins with, when the question is one
// memory read (DA 00 <addr>); nothing for any other command.
std::optional<std::array<std::uint8_t, 4>> reply_header_for(std::span<const std::uint8_t> question);
// The value after the first DA 01 <addr> header in `reply`, or nothing when
// there is no header or fewer than five bytes follow it.
std::optional<std::int64_t> _extract_mem_value(std::span<const std::uint8_t> reply, std::uint16_t addr);

}  // namespace vb::ruida
