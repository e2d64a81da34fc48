// The internal message numbers' default verbosity and log type. Pure, thread-safe.
//
// Numbers 0 to 303 have a row; any other number (return codes and error codes also travel as
// message numbers) gets the common row: verbosity 50, log type 1.
#pragma once

#include <cstdint>

inline constexpr int32_t OKR_MSG_TABLE_SIZE = 304;

// A message is made only when this does not exceed the verbosity of the context it goes to.
int32_t okr_msg_verbosity(int32_t number);

// The log type by which the control task routes a message.
int32_t okr_msg_type(int32_t number);
