// Lists of text lines.
#include "platform/strings.h"

#include "platform/exceptions.h"
#include "platform/sametext.h"

namespace platform {

int TStrings::Add(const std::string& Line) {
    const int index = Count();
    Insert(index, Line);
    return index;
}

// A list with one empty line gives a lone CR LF, which SetText reads back as one empty line, so it
// stays distinct from an empty list.
std::string TStrings::Text() const {
    std::string text;
    for (int i = 0; i < Count(); ++i) {
        text += Strings(i);
        text += "\r\n";
    }
    return text;
}

void TStrings::SetText(const std::string& Value) {
    BeginUpdate();
    try {
        Clear();
        // A line break at the very end starts no further line: "a\nb" and "a\nb\n" both give two
        // lines, while "a\n\nb" gives three with an empty one between.
        size_t start = 0;
        while (start < Value.size()) {
            size_t end = start;
            while (end < Value.size() && Value[end] != '\r' && Value[end] != '\n') ++end;
            Add(Value.substr(start, end - start));
            // CR LF, LF and CR each end one line.
            if (end < Value.size() && Value[end] == '\r') {
                ++end;
                if (end < Value.size() && Value[end] == '\n') ++end;
            } else if (end < Value.size()) {
                ++end;
            }
            start = end;
        }
    } catch (...) {
        // The bracket must close on failure too, or the count would stay above zero and OnChange
        // would stay silent from then on.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

int TStrings::IndexOf(const std::string& Line) const {
    for (int i = 0; i < Count(); ++i)
        if (SameText(Strings(i), Line)) return i;
    return -1;
}

void TStrings::Assign(const TPersistent* Source) {
    const auto* source = dynamic_cast<const TStrings*>(Source);
    if (source == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    // Clearing first would empty the source when a list is assigned to itself.
    if (source == this) return;
    BeginUpdate();
    try {
        Clear();
        for (int i = 0; i < source->Count(); ++i) Add(source->Strings(i));
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TStrings::BeginUpdate() {
    // Brackets nest; only the outermost one resets the flag, so an inner bracket keeps the changes
    // noted so far.
    if (FUpdateCount++ == 0) FChangedInUpdate = false;
}

void TStrings::EndUpdate() {
    // An EndUpdate without its BeginUpdate is ignored, which keeps the count from going negative.
    if (FUpdateCount == 0) return;
    if (--FUpdateCount == 0 && FChangedInUpdate) {
        FChangedInUpdate = false;
        if (OnChange) OnChange(this);
    }
}

void TStrings::Changing() {
    if (FUpdateCount > 0) {
        // One OnChanging per bracket: before its first change.
        if (FChangedInUpdate) return;
        // Set before the handler runs, so a change the handler makes to this list does not raise
        // OnChanging again.
        FChangedInUpdate = true;
    }
    if (OnChanging) OnChanging(this);
}

void TStrings::Changed() {
    // Inside a bracket this stays silent; the outermost EndUpdate raises the event.
    if (FUpdateCount == 0 && OnChange) OnChange(this);
}

// ---------------------------------------------------------------- TStringList

void TStringList::CheckIndex(int Index, bool AllowEnd) const {
    // The index equal to Count is valid only for Insert, where it means appending, as Add does.
    if (Index < 0 || Index > Count() || (Index == Count() && !AllowEnd))
        throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
}

const std::string& TStringList::Strings(int Index) const {
    CheckIndex(Index, false);
    return FLines[size_t(Index)];
}

void TStringList::Put(int Index, const std::string& Line) {
    CheckIndex(Index, false);
    Changing();
    FLines[size_t(Index)] = Line;
    Changed();
}

void TStringList::Insert(int Index, const std::string& Line) {
    // The index is checked before Changing, so a bad one raises no event and leaves the lines
    // alone.
    CheckIndex(Index, true);
    Changing();
    FLines.insert(FLines.begin() + Index, Line);
    Changed();
}

void TStringList::Delete(int Index) {
    CheckIndex(Index, false);
    Changing();
    FLines.erase(FLines.begin() + Index);
    Changed();
}

void TStringList::Clear() {
    // Clearing an empty list is no change and raises no event.
    if (FLines.empty()) return;
    Changing();
    FLines.clear();
    Changed();
}

}  // namespace platform
