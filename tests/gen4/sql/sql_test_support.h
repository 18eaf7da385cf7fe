// Stand-ins for the SQL tests: one program with a database on a temporary
// folder and statement handles on it, and the text of a statement's error.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/sql/query_statement.h"

namespace varnok4_test {

class SqlProgram : public CursorProgram {
public:
    std::unique_ptr<varnok4::TQueryStatement> NewStatement() {
        return std::make_unique<varnok4::TQueryStatement>(*Directory);
    }

    // Prepares `text` on a new handle and returns it.
    std::unique_ptr<varnok4::TQueryStatement> Prepare(const std::string& text, int32_t line = 1,
                                                      int32_t column = 1) {
        auto statement = NewStatement();
        statement->PrepareStatement(text, line, column);
        return statement;
    }

    // The message of the error preparing `text` raises, "" when it parses.
    std::string PrepareError(const std::string& text, int32_t line = 1, int32_t column = 1) {
        try {
            Prepare(text, line, column);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
};

}  // namespace varnok4_test
