/*
 * Answers verbosity and log type from a table built at compile time, indexed directly by message
 * number. Numbers outside the table share one common row, so a lookup cannot fail.
 */
#include "framework/log/message-table.h"

#include <array>

namespace {

struct Row {
    int32_t number;
    int32_t verbosity;
    int32_t type;
};

constexpr std::array<Row, OKR_MSG_TABLE_SIZE> makeTable() {
    std::array<Row, OKR_MSG_TABLE_SIZE> rows{};
    for (int32_t i = 0; i < OKR_MSG_TABLE_SIZE; ++i) rows[static_cast<std::size_t>(i)] = {i, 50, 1};
    const Row exceptions[] = {
        {0, 50, 0},     {4, 25, 1},    {6, 25, 9},     {8, 50, 9},     {10, 50, 255},
        {11, 50, 255},  {12, 50, 255}, {21, 50, 255},  {146, 25, 255}, {171, 55, 1},
        {181, 25, 255}, {188, 55, 1},  {209, 50, 255},
    };
    // The number doubles as the index. As the table is a constant expression, an exception outside
    // its range would not compile.
    for (const Row& r : exceptions) rows[static_cast<std::size_t>(r.number)] = r;
    return rows;
}

constexpr auto kTable = makeTable();
constexpr Row kCommon{-1, 50, 1};

const Row& rowOf(int32_t number) {
    // The lower bound is tested before the cast, which would turn a negative number into a huge
    // index.
    return number >= 0 && number < OKR_MSG_TABLE_SIZE ? kTable[static_cast<std::size_t>(number)] : kCommon;
}

}  // namespace

int32_t okr_msg_verbosity(int32_t number) {
    return rowOf(number).verbosity;
}

int32_t okr_msg_type(int32_t number) {
    return rowOf(number).type;
}
