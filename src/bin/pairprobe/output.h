#pragma once
// How pairprobe writes its results: pretty JSON documents, the compact error object, and the output file.

#include "shared/error.h"
#include "shared/json.h"

#include <string>
#include <string_view>

namespace kestrin::pairprobe {

// Two-space indentation, UTF-8 unescaped, ending with the closing bracket (no line feed).
std::string render_pretty(shared::json::OrderedJson const&);

// {"error":"<message>"} without spaces or line breaks.
std::string error_object(std::string_view message);

// Creates or truncates the file (never its directory) and writes `text`; "Failed to write output file {path}:
// {system's description}" otherwise. A FIFO that nobody reads fails at once ("No such device or address").
ErrorOr<void> write_output_file(std::string const& path, std::string_view text);

}
