// The data grid: shows the records of a dataset as rows, one column per
// visible field.
//
// The grid follows its data source through a data link of its own and shows
// exactly the link's window of buffered records, so it asks the link to buffer
// as many records as it has rows of room; the current record's
// row is highlighted and marked in the indicator column. It scrolls through the
// dataset by record number: the vertical scroll bar's range is the record count
// and its position the current record number, clamped to the count (a record
// number may be above the count of a filtered view, whose records keep their
// index positions). When the dataset cannot give exact numbers the bar has three
// positions: first, somewhere, last.
//
// Layout, in pixels: a 2-pixel sunken border, a title row and data rows of the
// same height (the font's character height + 7), an indicator column of 11 and,
// at the right, the scroll bar of 16.
#pragma once

#include <memory>
#include <string>

#include "platform/widgets/controls.h"

namespace platform {

class TDataSource;
class TDataSet;
class TField;
class TGridDataLink;

enum TScrollCode { scLineUp, scLineDown, scPageUp, scPageDown, scPosition, scTop, scBottom };

class TDBGrid : public TControl {
public:
    static constexpr int kBorder = 2;
    static constexpr int kIndicatorWidth = 11;
    static constexpr int kScrollBarWidth = 16;

    explicit TDBGrid(TComponent* AOwner);
    ~TDBGrid() override;

    TDataSource* DataSource() const;
    void SetDataSource(TDataSource* Value);

    int RowHeight() const;
    // Data rows that fit below the title row (at least one).
    int VisibleRowCount() const;

    // What the grid shows: a column per visible field, and the rows of the
    // buffered records.
    int ColumnCount() const;
    std::string ColumnTitle(int column) const;
    int ColumnWidth(int column) const;
    int RowCount() const;
    std::string CellText(int column, int row) const;
    // The current record's row, -1 when there is none.
    int Row() const;

    // The vertical scroll bar: position within 0..ScrollMax.
    int ScrollPosition() const { return ScrollPos; }
    int ScrollMax() const { return ScrollRange; }
    // Scrolls as the scroll bar asks; position is used by scPosition.
    void Scroll(TScrollCode code, int position = 0);
    // The user clicked a data row: it becomes the current record.
    void SelectRow(int row);

protected:
    void CreateHandle() override;
    void FontChanged() override;
    void Resized() override;

private:
    friend class TGridPeer;
    friend class TGridDataLink;
    // The linked dataset when it is open, else null.
    TDataSet* ActiveDataSet() const;
    TField* ColumnField(int column) const;
    // The dataset's state, data or position changed: show it again.
    void DataChanged();
    // Reads the scroll bar's range and position from the dataset.
    void UpdateScrollBar();
    void RepaintPeer();

    std::unique_ptr<TGridDataLink> Link;
    int ScrollPos = 0;
    int ScrollRange = 0;
};

}  // namespace platform
