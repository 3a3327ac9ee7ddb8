// How the readers of the program's JSON files (scan manifests, FLIM
// calibrations) show a value in a message: short, on one line.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace analysis {

// "a list", "an object", or the value as JSON, cut to 40 characters.
template <typename Json>
std::string shownJson(const Json &value)
{
    if (value.is_array())
        return "a list";
    if (value.is_object())
        return "an object";
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > 40)
        text = text.substr(0, 37) + "...";
    return text;
}

} // namespace analysis
