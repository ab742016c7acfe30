// Bytes of any kind written out where only some may stand: for the
// terminal, in JSON strings, and in XML.
#pragma once

#include <string>
#include <string_view>

namespace grade {

enum class Escape {
    Visible,  // as C writes a string: \n \t \r \\ \" and \xNN for other control bytes and all past ASCII
    Json,     // the inside of a JSON string: \n \t \r \\ \" and \u00NN; UTF-8 kept
    Xml,      // character data and attribute values: the five entities; line ends and UTF-8 kept, \xNN for the rest
};

std::string escaped(std::string_view bytes, Escape how);

}  // namespace grade
