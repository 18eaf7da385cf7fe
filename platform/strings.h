// Lists of text lines: `TStrings`, the abstract list that components publish
// (a query's SQL and plan), and `TStringList`, the list that holds the lines.
//
// The whole list reads and writes as one text: lines joined by CR LF, each
// line ended by one (an empty list is ""); a text splits at CR LF, LF or CR.
// A change raises `OnChanging` before and `OnChange` after, once per change,
// or once each for a whole update bracket (`BeginUpdate` ... `EndUpdate`) in
// which something changed.
#pragma once

#include <string>
#include <vector>

#include "platform/classes.h"

namespace platform {

class TStrings : public TPersistent {
public:
    virtual int Count() const = 0;
    virtual const std::string& Strings(int Index) const = 0;
    virtual void Put(int Index, const std::string& Line) = 0;
    virtual void Insert(int Index, const std::string& Line) = 0;
    virtual void Delete(int Index) = 0;
    virtual void Clear() = 0;

    int Add(const std::string& Line);
    std::string Text() const;
    // Replaces every line by the lines of Value, as one change.
    void SetText(const std::string& Value);
    int IndexOf(const std::string& Line) const;  // without case; -1 when absent
    // A TStrings source: its lines, as one change.
    void Assign(const TPersistent* Source) override;

    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const { return FUpdateCount; }

    TNotifyEvent OnChange;
    TNotifyEvent OnChanging;

protected:
    // Each changing operation calls Changing first and Changed last.
    void Changing();
    void Changed();

private:
    int FUpdateCount = 0;
    bool FChangedInUpdate = false;
};

class TStringList : public TStrings {
public:
    int Count() const override { return static_cast<int>(FLines.size()); }
    const std::string& Strings(int Index) const override;
    void Put(int Index, const std::string& Line) override;
    void Insert(int Index, const std::string& Line) override;
    void Delete(int Index) override;
    void Clear() override;

private:
    void CheckIndex(int Index, bool AllowEnd) const;  // "List index out of bounds (%d)"
    std::vector<std::string> FLines;
};

}  // namespace platform
