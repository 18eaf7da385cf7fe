#include "apps/varnok3/unit1.h"

#include <vector>

#include "platform/application.h"

namespace varnok3 {

using namespace platform;

TForm1::TForm1(TComponent* AOwner) : TTestForm(AOwner, TestFormCaption, TestTableName) {
    VARNOKTable1->SetEngineVersion("3.27");
}

void TForm1::CreateTestTable3() {
    // A table component of its own, so the form's table stays untouched; it
    // goes at the end whatever happens.
    ComponentPtr<TVARNOKTable> table(CreateOwned<TVARNOKTable>(Application()));
    table->SetDatabaseName(ProgramFolder());
    table->SetTableName(TestTableName);
    table->SetExclusive(true);
    table->FieldDefs().Clear();
    table->FieldDefs().Add("EvenOrOdd", ftString, 4, false);
    table->IndexDefs().Clear();
    if (table->Exists()) return;
    table->CreateTable();

    // The same field again, with the engine's default full-text parameters:
    // the restructure keeps the table as it is and leaves no backups.
    table->RestructureFieldDefs().Clear();
    table->RestructureFieldDefs().Add(1, "EvenOrOdd", ftString, 4, false, "", "", "", "", 0);
    table->RestructureIndexDefs().Clear();
    const std::vector<std::string> stopWords = {"A",  "AN",   "AND", "BE",   "FOR",  "HOW",   "IN",  "IS",
                                                "IT", "OF",   "ON",  "OR",   "THAT", "THE",   "THIS", "TO",
                                                "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
    TAlterTableArgs args;
    args.LanguageId = 0;
    args.SortId = 0;
    args.MajorVersion = 1;
    args.MinorVersion = 0;
    args.Encrypted = false;
    args.BlobBlockSize = 512;
    args.LastAutoIncValue = -1;
    args.StopWords = &stopWords;
    for (int c = 1; c <= 32; ++c) args.SpaceChars += char(c);
    args.SpaceChars += "*+,-./:;<=>\\`";
    args.IncludeChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    for (int c = 128; c <= 254; ++c) args.IncludeChars += char(c);
    args.DeleteBackups = true;
    table->AlterTable(args);
}

}  // namespace varnok3
