// A one-field table in memory, seen through data views as a dataset would be:
// a current record, BOF and EOF, a filter that keeps every other record with
// its index position as record number, browse/edit/insert states, and a buffer
// window per view. Every action is noted in `Log`, so tests can check what a
// control asked for.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/widgets/data_view.h"

namespace widgets_test {

class MemoryView;

class MemoryTable {
public:
    enum TState { Browse, Edit, Insert };

    std::vector<std::string> Values;  // every record, in index order
    std::vector<int> Visible;         // indexes of the records the filter lets through
    int Current = 0;                  // position within Visible
    bool Bof = true;
    bool Eof = false;
    bool Active = true;
    bool ReadOnly = false;
    bool Sequenced = true;
    TState State = Browse;
    std::vector<std::string> Log;
    std::vector<MemoryView*> Views;

    // The test program's table: ODD, EVEN, ODD, ...
    explicit MemoryTable(int count = 20) {
        for (int i = 1; i <= count; ++i) Values.push_back(i % 2 == 1 ? "ODD" : "EVEN");
        SetFilter("");
    }

    // "" for every record, else only the records with that value.
    void SetFilter(const std::string& value) {
        Visible.clear();
        for (int i = 0; i < static_cast<int>(Values.size()); ++i) {
            if (value.empty() || Values[i] == value) Visible.push_back(i);
        }
        First();
    }

    int Count() const { return static_cast<int>(Visible.size()); }
    int RecNo() const { return Count() == 0 ? 0 : Visible[Current] + 1; }

    void First() {
        Current = 0;
        Bof = true;
        Eof = Count() == 0;
        Changed();
    }
    void Last() {
        Current = std::max(Count() - 1, 0);
        Eof = true;
        Bof = Count() == 0;
        Changed();
    }
    void MoveBy(int distance) {
        const int target = Current + distance;
        Bof = target < 0 || Count() == 0;
        Eof = target > Count() - 1;
        Current = std::clamp(target, 0, std::max(Count() - 1, 0));
        Changed();
    }
    void SetRecNo(int value) {
        for (int i = 0; i < Count(); ++i) {
            if (Visible[i] + 1 >= value) {
                Current = i;
                break;
            }
        }
        Bof = Eof = false;
        Changed();
    }
    void Delete() {
        Values.erase(Values.begin() + Visible[Current]);
        const int keep = Current;
        SetFilter("");
        Current = std::min(keep, std::max(Count() - 1, 0));
        Bof = Eof = Count() == 0;
        Changed();
    }
    void Changed();
};

class MemoryView : public platform::TDataView {
public:
    explicit MemoryView(MemoryTable& table) : Table(table) { Table.Views.push_back(this); }
    ~MemoryView() override { std::erase(Table.Views, this); }

    // Keeps the current record inside the window, and the window full.
    void Follow() {
        if (Table.Current < Top) Top = Table.Current;
        if (Table.Current >= Top + BufferCount) Top = Table.Current - BufferCount + 1;
        Top = std::max(0, std::min(Top, Table.Count() - BufferCount));
        if (Client != nullptr) Client->DataChanged();
    }

    void SetClient(platform::TDataViewClient* client) override { Client = client; }
    bool Active() const override { return Table.Active; }
    bool Editing() const override { return Table.State != MemoryTable::Browse; }
    bool CanModify() const override { return !Table.ReadOnly; }
    bool Bof() const override { return Table.Bof; }
    bool Eof() const override { return Table.Eof; }
    int RecNo() const override { return Table.RecNo(); }
    int RecordCount() const override { return Table.Count(); }
    bool IsSequenced() const override { return Table.Sequenced; }
    int FieldCount() const override { return 1; }
    platform::TDataViewField Field(int) const override { return {"EvenOrOdd", 4, false}; }
    void SetBufferCount(int count) override {
        BufferCount = count;
        Follow();
    }
    int BufferRecordCount() const override { return std::min(BufferCount, Table.Count() - Top); }
    int ActiveRecord() const override { return Table.Current - Top; }
    std::string DisplayText(int record, int) const override {
        return Table.Values[Table.Visible[Top + record]];
    }
    void First() override { Note("First"), Table.First(); }
    void Prior() override { Note("Prior"), Table.MoveBy(-1); }
    void Next() override { Note("Next"), Table.MoveBy(1); }
    void Last() override { Note("Last"), Table.Last(); }
    void MoveBy(int distance) override { Note("MoveBy " + std::to_string(distance)), Table.MoveBy(distance); }
    void SetRecNo(int value) override { Note("RecNo " + std::to_string(value)), Table.SetRecNo(value); }
    void Insert() override { Note("Insert"), Table.State = MemoryTable::Insert, Table.Changed(); }
    void Delete() override { Note("Delete"), Table.Delete(); }
    void Edit() override { Note("Edit"), Table.State = MemoryTable::Edit, Table.Changed(); }
    void Post() override { Note("Post"), Table.State = MemoryTable::Browse, Table.Changed(); }
    void Cancel() override { Note("Cancel"), Table.State = MemoryTable::Browse, Table.Changed(); }
    void Refresh() override { Note("Refresh"), Table.Changed(); }

    int Top = 0;          // position of the window's first record within Visible
    int BufferCount = 1;

private:
    void Note(const std::string& action) { Table.Log.push_back(action); }

    MemoryTable& Table;
    platform::TDataViewClient* Client = nullptr;
};

inline void MemoryTable::Changed() {
    for (MemoryView* view : Views) view->Follow();
}

}  // namespace widgets_test
