// SPDX-License-Identifier: BSD-2-Clause
// The case tables (tests/cli/cases/*.tsv, their format in cases/README.md)
// as the tests read them: the driver (case_table_test.cpp) runs their rows;
// a test with a set-up of its own takes its expected messages from them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeph::test {

// A row: a command line, what its scratch folder holds, its environment
// and standard input, and the exit status, standard output and standard
// error it must give.
struct CaseRow {
    std::string table, name;
    std::vector<std::string> files, env, args;
    std::string input;
    int status = 0;
    std::string out, err;  // out "*": not looked at
    bool unchanged = false;
    bool unordered = false;  // the lines of stderr in any order (workers write them)
    bool windows = true;     // whether the row holds for zeph.exe too
    bool setup = false;      // a message only, for a test that makes its own set-up
};

// A row as a failing test names it.
inline void PrintTo(const CaseRow& row, std::ostream* os)
{
    *os << "cases/" << row.table << ".tsv: " << row.name;
}

inline std::string Unescaped(const std::string& s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            r += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'x' && i + 2 < s.size()) {
            r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        r += c == 'n' ? '\n' : c == 't' ? '\t' : c == 's' ? ' ' : c;
    }
    return r;
}

// Words at single spaces, each unescaped; "\e" alone is the empty word.
inline std::vector<std::string> Words(const std::string& field)
{
    std::vector<std::string> words;
    if (field.empty() || field == "-") return words;
    std::istringstream in(field);
    for (std::string w; std::getline(in, w, ' ');) words.push_back(w == "\\e" ? "" : Unescaped(w));
    return words;
}

inline std::vector<CaseRow> LoadCaseRows(const std::string& folder = ZEPH_TEST_CASES)
{
    std::vector<CaseRow> rows;
    std::vector<std::filesystem::path> tables;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".tsv") tables.push_back(entry.path());
    std::sort(tables.begin(), tables.end());
    for (const std::filesystem::path& table : tables) {
        std::ifstream in(table);
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
            if (f.size() < 8 || f.size() > 9)
                throw std::runtime_error(table.string() + ":" + std::to_string(number) +
                                         ": needs 8 or 9 fields");
            CaseRow row;
            row.table = table.stem().string();
            row.name = f[0];
            if (f[1] != "-") {
                std::istringstream files(f[1]);
                for (std::string x; std::getline(files, x, ',');) row.files.push_back(x);
            }
            row.env = Words(f[2]);
            row.args = Words(f[3]);
            row.input = f[4] == "-" ? "" : Unescaped(f[4]);
            row.status = std::stoi(f[5]);
            row.out = f[6] == "-" ? "" : Unescaped(f[6]);
            row.err = f[7] == "-" ? "" : Unescaped(f[7]);
            if (!row.err.empty()) row.err += '\n';
            if (f.size() == 9)
                for (const std::string& mark : Words(f[8])) {
                    if (mark == "unchanged")
                        row.unchanged = true;
                    else if (mark == "linux-only")
                        row.windows = false;
                    else if (mark == "unordered")
                        row.unordered = true;
                    else if (mark == "setup")
                        row.setup = true;
                    else
                        throw std::runtime_error(table.string() + ":" + std::to_string(number) + ": " + mark);
                }
            rows.push_back(row);
        }
    }
    return rows;
}

// The standard error of row `name` of table `table`, each {MARK} in it
// filled from `fill`: for the tests that make a set-up of their own (links,
// FIFOs, other users, a terminal, a stop point) and take their messages
// from the tables all the same.
inline std::string CaseMessage(const std::string& table, const std::string& name,
                               const std::map<std::string, std::string>& fill = {})
{
    for (const CaseRow& row : LoadCaseRows()) {
        if (row.table != table || row.name != name) continue;
        std::string err = row.err;
        for (const auto& [mark, value] : fill)
            for (size_t at; (at = err.find("{" + mark + "}")) != std::string::npos;)
                err.replace(at, mark.size() + 2, value);
        return err;
    }
    throw std::runtime_error("no row '" + name + "' in cases/" + table + ".tsv");
}

// The rows the driver runs: all but the messages of set-up tests.
inline std::vector<CaseRow> RunnableCaseRows()
{
    std::vector<CaseRow> rows;
    for (const CaseRow& row : LoadCaseRows())
        if (!row.setup) rows.push_back(row);
    return rows;
}

}  // namespace zeph::test
