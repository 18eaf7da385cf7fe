// The table and the order a provider reads off an SQL text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem_dataset.h"
#include "platform/field_defs.h"
#include "platform/sql_text.h"

using namespace platform;
using namespace memds;

namespace {

TEST(SqlText, TheTableOfASingleTableSelect) {
    struct Case {
        const char* Sql;
        const char* Table;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM Customer", "Customer"},
        {"select Name from customer where Id = 1", "customer"},
        {"SELECT * FROM \"Order Lines\" ORDER BY 1", "Order Lines"},
        {"SELECT * FROM [Order Lines] AS L WHERE L.Qty > 1", "Order Lines"},
        {"SELECT * FROM Customer C GROUP BY Name", "Customer"},
        {"SELECT * FROM Sales\\Customer", "Sales\\Customer"},
        {"SELECT * FROM \"Sales\"\\\"Customer\" EXCLUSIVE", "Sales\\Customer"},
        {"  -- leading comment\n/* and one more */ SELECT * FROM Customer;  -- nothing after", "Customer"},
        // FROM inside a function's arguments or a sub-select of the list is not the statement's.
        {"SELECT EXTRACT(YEAR FROM Born), (SELECT MAX(Id) FROM Other) FROM People", "People"},
        // A sub-select in WHERE reads other rows, but the result's rows are one table's.
        {"SELECT * FROM Customer WHERE Id IN (SELECT CustId FROM Orders)", "Customer"},
        // Quotes and comments hide what looks like clauses.
        {"SELECT 'FROM x, y' AS t, \"a;b\" FROM Parts /* , Other */ -- JOIN\n WHERE Note = 'JOIN'", "Parts"},
        {"SELECT * FROM Customer WHERE Name = 'it''s'", "Customer"},

        {"SELECT * FROM Customer, Orders", ""},
        {"SELECT * FROM Customer C, Orders O", ""},
        {"SELECT * FROM Customer JOIN Orders ON Orders.CustId = Customer.Id", ""},
        {"SELECT * FROM Customer C LEFT OUTER JOIN Orders O ON O.CustId = C.Id", ""},
        {"SELECT * FROM Customer INNER JOIN Orders ON 1 = 1", ""},
        {"SELECT * FROM (SELECT * FROM Customer) AS X", ""},
        {"SELECT Name FROM Customer UNION SELECT Name FROM Supplier", ""},
        {"SELECT * FROM Customer; SELECT * FROM Orders", ""},
        {"SELECT 1 + 1", ""},
        {"UPDATE Customer SET Name = 'x'", ""},
        {"INSERT INTO Customer VALUES (1)", ""},
        {"SELECT * FROM", ""},
        {"SELECT * FROM 'Customer'", ""},
        {"", ""},
        // Unterminated quotes and comments run to the end of the text.
        {"SELECT * FROM \"Customer", "Customer"},
        {"SELECT * FROM Customer /* open", "Customer"},
        {"SELECT * FROM Customer WHERE Name = 'open, Other", "Customer"},
    };
    for (const Case& c : cases) EXPECT_EQ(GetTableNameFromSQL(c.Sql), c.Table) << c.Sql;

    // Empty statements after the one are nothing; a long script is read flat.
    EXPECT_EQ(GetTableNameFromSQL("SELECT * FROM Customer;; ;"), "Customer");
    std::string script = "SELECT * FROM Customer ORDER BY 1";
    for (int i = 0; i < 100000; ++i) script += "; SELECT 1";
    EXPECT_EQ(GetTableNameFromSQL(script), "");
    EXPECT_EQ(GetIndexForOrderBy(script, nullptr), nullptr);
}

TEST(SqlText, TheOrderByColumnsBecomeAnIndexDefinition) {
    auto ds = MakeTable({{"Name", ftString, 20}, {"City", ftString, 20}, {"Id", ftInteger}});
    ds->Open();
    struct Case {
        const char* Sql;
        const char* Fields;
        const char* DescFields;
        bool NoCase;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM T ORDER BY Name", "Name", "", false},
        {"SELECT * FROM T ORDER BY name DESC, City ASC", "Name;City", "Name", false},
        {"SELECT * FROM T ORDER BY 3 DESCENDING, 1", "Id;Name", "Id", false},
        {"SELECT * FROM T AS X ORDER BY X.City ASCENDING, \"Id\" DESC NOCASE", "City;Id", "Id", true},
        {"SELECT * FROM T ORDER BY [Name] TOP 10", "Name", "", false},
        {"SELECT * FROM T ORDER BY Name;", "Name", "", false},
        // A column the dataset does not show keeps the name written.
        {"SELECT * FROM T ORDER BY Zip", "Zip", "", false},
        // The ORDER BY of a sub-select is not the result's.
        {"SELECT * FROM T WHERE Id IN (SELECT Id FROM U ORDER BY Id) ORDER BY City", "City", "", false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TIndexDef> index = GetIndexForOrderBy(c.Sql, ds.get());
        ASSERT_NE(index, nullptr) << c.Sql;
        EXPECT_EQ(index->Fields(), c.Fields) << c.Sql;
        EXPECT_EQ(index->DescFields(), c.DescFields) << c.Sql;
        EXPECT_EQ(index->Options().Contains(ixCaseInsensitive), c.NoCase) << c.Sql;
    }

    const char* none[] = {
        "SELECT * FROM T",
        "SELECT * FROM T WHERE Id IN (SELECT Id FROM U ORDER BY Id)",
        "SELECT * FROM T ORDER BY Name + City",
        "SELECT * FROM T ORDER BY UPPER(Name)",
        "SELECT * FROM T ORDER BY 4",
        "SELECT * FROM T ORDER BY 0",
        "SELECT * FROM T ORDER BY 99999999999999999999",
        "SELECT * FROM T ORDER BY",
        "SELECT * FROM T ORDER BY Name,",
        "SELECT * FROM T WHERE Note = 'ORDER BY Name'",
        "SELECT * FROM T -- ORDER BY Name",
        "SELECT * FROM T ORDER BY Name; SELECT * FROM U",
    };
    for (const char* sql : none) EXPECT_EQ(GetIndexForOrderBy(sql, ds.get()), nullptr) << sql;

    // Without a dataset a column number names nothing; a name stays as written.
    EXPECT_EQ(GetIndexForOrderBy("SELECT * FROM T ORDER BY 1", nullptr), nullptr);
    std::unique_ptr<TIndexDef> named = GetIndexForOrderBy("SELECT * FROM T ORDER BY name", nullptr);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->Fields(), "name");
}

}  // namespace
