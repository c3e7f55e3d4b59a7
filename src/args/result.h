// Results of the parsers.
#pragma once

constexpr int PARSE_OK = 1;
constexpr int PARSE_FAILED = 0;
