// The data-driven statement cases of generation 3's SQL engine.
//
// A case file holds records of this form (lines starting with "#" are comments):
//
//   statement
//   <the statement text, one or more lines>
//   ----
//   <expected lines, up to a blank line or the end of the file>
//
// The first line names what is done with the text: "statement" parses it,
// "bind" parses it, opens the source tables of every query (read-only) and
// binds the result columns and the clauses that refer to them, the last
// query first; "setup" runs a CREATE TABLE in the file's own temporary
// database (its expected lines, usually none, are checked as for a statement);
// "prepare" prepares it as its owner would, and "prepare live" asks for a live
// result first: the description then adds the statement's kind and flags, the
// result (live or canned, its table and columns), the join structure and the
// bound targets.
//
// An expected line "error <text>" says that the statement fails with engine
// error 11949 and exactly that message. Any other expected line must appear
// among the lines that describe the statement (`DescribeStatement`): a case
// names what it checks and nothing more, and a later stage (preparation) adds
// lines of its own to the description without touching the files written
// before.
#pragma once

#include <string>
#include <vector>

namespace varnok3 {
class TQueryStatement;
}

namespace varnok3::sqlcases {

enum class TCaseMode { Statement, Bind, Setup, Prepare, PrepareLive };

struct TCase {
    TCaseMode Mode = TCaseMode::Statement;
    std::string File;
    int Line = 0;  // of the "statement" line
    std::string Text;
    std::vector<std::string> Expected;
};

// The cases of one file, in file order.
std::vector<TCase> ReadCases(const std::string& path);

// One line per fact of the parsed statement: the top query's lines plain, the
// other queries' lines prefixed with "q<n> " (n from 2 in list order). The
// database path of the statement reads as "$DB". Bound result columns add
// "column <n>: ..." lines.
std::vector<std::string> DescribeStatement(const TQueryStatement& statement, const std::string& databasePath);

// Opens the source tables of every query, the last first, and binds its result
// columns and clauses.
void BindStatement(TQueryStatement& statement);

// Creates the table a parsed CREATE TABLE describes (its columns and primary key).
void CreateTableOf(const TQueryStatement& statement);

}  // namespace varnok3::sqlcases
