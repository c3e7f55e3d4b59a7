// The shell blocks of the README and of the docs, which the tests run as users would, and
// the lines of the tool's output that the README's table and the manual page quote, which
// the tests read against the words the tool's sources print.
#pragma once

#include <string>
#include <vector>

// The ```sh block that follows the mark `<!-- NAME:` in the document at `path` (the README
// by default), without its first `skip` lines (those that set the example's names or reach
// the board); empty when there is no such block.
std::string readme_block(const std::string &name, int skip = 0, const char *path = nullptr);

// In a quoted line: where the document names what a run fills in (an offset, a path, a
// reason), and where it leaves words out ("...").
constexpr char PLACEHOLDER = '\x01';
constexpr char ANYTHING = '\x02';

// A line of the tool's output as a document quotes it, and where: the README's row, or the
// manual page's line.
struct quoted_line {
    std::string words;
    int at;
};

// The lines quoted in the first column of the table that follows the mark `<!-- NAME:` in
// the README at `path`, in backquotes, with its names for what a run fills in (REASON, PATH,
// DIR, OFFS, SIZE, N, NAME, VALUE) and "..." for words left out. `rows` gets the number of
// rows.
std::vector<quoted_line> readme_table_lines(const std::string &name, const char *path, int *rows);

// The lines that the DIAGNOSTICS section of the manual page at `path` tags (.TP, .TQ),
// italics being what a run fills in, a tab written \et. `text` gets the section's words.
std::vector<quoted_line> manual_diagnostics(const char *path, std::string *text);

// A string constant of the sources, adjacent ones joined, escapes read, and where it is.
struct source_text {
    std::string text;
    std::string where; // file:line
};

// Every string constant of the .cpp and .h files under `dir` but those of static_assert and
// #include.
std::vector<source_text> source_texts(const std::string &dir);

// What of `line` (its first words that cannot be) is not made of the pieces that the
// printf formats and strings in `texts` print, placeholders standing for their conversions;
// empty when all of it is.
std::string unprinted_part(const std::string &line, const std::vector<source_text> &texts);

// Whether `text` (a printf format or a string it prints), its conversions standing for
// anything, is in one of `lines`, or, with no conversion (a word filled into a line), in
// `words`.
bool quoted_somewhere(const std::string &text, const std::vector<quoted_line> &lines,
                      const std::string &words);

// Whether the quoted `pattern` (a README line) matches the whole `line` (the manual's): a
// placeholder or "..." in it stands for anything.
bool quote_matches(const std::string &pattern, const std::string &line);

// `words` as a reader sees it: placeholders as <>, "..." as itself, a tab as \t.
std::string shown(const std::string &words);
