// How a line of an input list carries a file name: the one rule of the service's backup, restore,
// inquire and delete lists and of the list the library writes for its inquiry.
//
// Words of a line are separated by blanks and tabs. A name is written as a word (it then holds no
// blank), or between double quotes (it may then hold blanks): the backup list's first word and
// the inquire list's second word run from an opening quote to the next quote, tab or line end; a
// restore line that holds a quote takes its name between the first pair of quotes and its target
// folder between the second. So a name that holds a double quote, a tab, a line feed or a carriage
// return can be written in no list line: the backup refuses such a file alone (listNameRefusal),
// and every other name of bytes can be saved, inquired and restored by a line of the lists. Pure
// functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvz {

// Why no list line can carry `name`; none when a line can.
std::optional<std::string> listNameRefusal(std::string_view name);

// The name at `pos` of a line, after blanks: the text behind an opening quote up to the next quote,
// tab or line end, or else the word. `pos` ends behind it (and its closing quote). Empty at the end.
std::string_view listName(std::string_view line, std::size_t& pos);

// The name as a list line writes it: between double quotes.
std::string quotedListName(std::string_view name);

}  // namespace kvz
