/*
 * Shows a dataset as a grid of rows and columns, with a scroll bar that follows the current
 * record. Input goes from TGridPeer to Scroll or SelectRow, which move the dataset and do not
 * touch the display. The dataset's notices come back through TGridDataLink to DataChanged, which
 * recomputes the scroll numbers and then syncs the bar and repaints. Drawing reads titles and
 * texts from the grid afresh each time, so no copy of the data can go stale. Font and size changes
 * reset how many records the link buffers.
 */
#include "platform/widgets/db_grid.h"

#include <algorithm>

#include "platform/data_source.h"
#include "platform/dataset.h"
#include "platform/fields.h"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/fl_draw.H>

// Xlib, which FLTK's drawing header brings in, has a macro of this name; it
// would hide the field's member.
#undef DisplayWidth

namespace platform {

// The grid's link to its data source: every notice of the dataset makes the
// grid show it again.
class TGridDataLink : public TDataLink {
public:
    explicit TGridDataLink(TDBGrid* grid) : Grid(grid) {}

protected:
    // The notices all lead to the same full refresh, so their arguments are not needed.
    void ActiveChanged() override { Grid->DataChanged(); }
    void DataSetChanged() override { Grid->DataChanged(); }
    void DataSetScrolled(int) override { Grid->DataChanged(); }
    void EditingChanged() override { Grid->DataChanged(); }
    void LayoutChanged() override { Grid->DataChanged(); }
    void RecordChanged(TField*) override { Grid->DataChanged(); }

private:
    // Not owned. The grid owns the link and destroys it in its own destructor, so this pointer
    // stays valid for the link's life.
    TDBGrid* Grid;
};

namespace {

Fl_Color FlColor(TColor color) {
    const uint32_t rgb = ColorToRGB(color);
    return fl_rgb_color(static_cast<uchar>(rgb >> 16), static_cast<uchar>(rgb >> 8),
                        static_cast<uchar>(rgb));
}

}  // namespace

// The grid's FLTK widget: draws what the grid shows and turns clicks, keys and
// scroll-bar moves into the grid's moves.
class TGridPeer : public Fl_Group {
public:
    TGridPeer(TDBGrid* grid, int x, int y, int w, int h) : Fl_Group(x, y, w, h), Grid(grid) {
        box(FL_DOWN_BOX);
        // The Fl_Group constructor has made this group current, so the bar becomes its child and
        // is freed with it. end() below closes the group, or widgets created later would land
        // inside the grid.
        Bar = new Fl_Scrollbar(0, 0, TDBGrid::kScrollBarWidth, 1);
        Bar->type(FL_VERTICAL);
        Bar->linesize(1);
        // FLTK takes a plain function pointer, so the lambda captures nothing and gets the peer as
        // user data.
        Bar->callback([](Fl_Widget*, void* self) { static_cast<TGridPeer*>(self)->BarMoved(); }, this);
        end();
        resizable(nullptr);
        PlaceBar();
    }

    void resize(int x, int y, int w, int h) override {
        // Skips Fl_Group::resize, which would place the children itself; PlaceBar puts the bar at
        // the right edge instead.
        Fl_Widget::resize(x, y, w, h);
        PlaceBar();
    }

    // Shows the grid's scroll range and position.
    void SyncBar() {
        // While this is set BarMoved returns at once, so setting the bar cannot come back as a
        // move by the user.
        Syncing = true;
        const int range = Grid->ScrollMax();
        TDataSet* dataSet = Grid->ActiveDataSet();
        // A sequenced dataset scrolls over record numbers from 1 to the count, any other over 0 to
        // 2.
        const int first = dataSet != nullptr && dataSet->IsSequenced() ? 1 : 0;
        // With at most one record there is nowhere to scroll, so the slider fills the track and
        // the bar is disabled.
        if (range <= first) {
            Bar->bounds(first, first);
            Bar->value(first);
            Bar->slider_size(1.0);
            Bar->deactivate();
        } else {
            Bar->bounds(first, range);
            Bar->value(std::max(Grid->ScrollPosition(), first));
            // The slider shows the visible share of the records: 6 rows of 50 give 0.12. For 200
            // records 0.03 is raised to 0.08, which keeps the slider large enough to grab.
            const double shown = static_cast<double>(Grid->VisibleRowCount()) / (range - first + 1);
            Bar->slider_size(std::clamp(shown, 0.08, 1.0));
            Bar->activate();
        }
        Syncing = false;
        Bar->redraw();
    }

    void draw() override {
        const TFont font = Grid->Font();
        const TFltkFont f = FltkFontOf(font);
        const int b = TDBGrid::kBorder;
        const int rowHeight = Grid->RowHeight();
        draw_box(FL_DOWN_BOX, x(), y(), w(), h(), FlColor(clWindow));
        const int left = x() + b;
        const int top = y() + b;
        const int right = x() + w() - b - TDBGrid::kScrollBarWidth;
        const int bottom = y() + h() - b;
        // Cuts off columns that run past the scroll bar. The bar lies outside this area, so it is
        // drawn after the matching pop.
        fl_push_clip(left, top, std::max(right - left, 0), std::max(bottom - top, 0));
        fl_font(f.Face, f.Size);

        // Title row: the indicator corner, then one title per column.
        fl_draw_box(FL_THIN_UP_BOX, left, top, TDBGrid::kIndicatorWidth, rowHeight, FlColor(clBtnFace));
        int cellLeft = left + TDBGrid::kIndicatorWidth;
        for (int c = 0; c < Grid->ColumnCount(); ++c) {
            const int width = Grid->ColumnWidth(c);
            fl_draw_box(FL_THIN_UP_BOX, cellLeft, top, width, rowHeight, FlColor(clBtnFace));
            fl_color(FlColor(clBtnText));
            DrawText(Grid->ColumnTitle(c), cellLeft, top, width, rowHeight, false);
            cellLeft += width;
        }

        const int current = Grid->Row();
        for (int r = 0; r < Grid->RowCount(); ++r) {
            // The title takes the first row's height, hence r + 1: with rows 18 high, record row 0
            // starts 18 pixels below the top.
            const int rowTop = top + (r + 1) * rowHeight;
            fl_draw_box(FL_THIN_UP_BOX, left, rowTop, TDBGrid::kIndicatorWidth, rowHeight,
                        FlColor(clBtnFace));
            if (r == current) {
                // The current record's mark: a small triangle pointing at the row.
                const int cx = left + 3;
                const int cy = rowTop + rowHeight / 2;
                fl_color(FlColor(clBtnText));
                fl_polygon(cx, cy - 4, cx + 4, cy, cx, cy + 4);
            }
            cellLeft = left + TDBGrid::kIndicatorWidth;
            for (int c = 0; c < Grid->ColumnCount(); ++c) {
                const int width = Grid->ColumnWidth(c);
                fl_color(FlColor(r == current ? clHighlight : clWindow));
                fl_rectf(cellLeft, rowTop, width, rowHeight);
                fl_color(FlColor(clBtnFace));
                // The rules take the cell's last pixel row and column, inside its width and
                // height, so neighbouring cells need no gap.
                fl_xyline(cellLeft, rowTop + rowHeight - 1, cellLeft + width - 1);
                fl_yxline(cellLeft + width - 1, rowTop, rowTop + rowHeight - 1);
                fl_color(FlColor(r == current ? clHighlightText : font.Color));
                // ColumnField cannot be null here, as ColumnCount counts the same visible fields
                // that it steps through.
                DrawText(Grid->CellText(c, r), cellLeft, rowTop, width, rowHeight,
                         Grid->ColumnField(c)->Alignment() == taRightJustify);
                cellLeft += width;
            }
        }
        fl_pop_clip();
        draw_child(*Bar);
    }

    int handle(int event) override {
        switch (event) {
            case FL_PUSH: {
                if (Fl::event_inside(Bar)) return Fl_Group::handle(event);
                // Keys arrive only with the focus, which FLTK grants because FL_FOCUS is answered
                // with 1 below.
                Fl::focus(this);
                // Row 0 is the first record, the title comes out as -1. With rows 18 high, a click
                // 40 pixels below the border gives 40 / 18 - 1 = 1, the second record.
                const int row = (Fl::event_y() - y() - TDBGrid::kBorder) / Grid->RowHeight() - 1;
                if (Fl::event_y() - y() - TDBGrid::kBorder >= Grid->RowHeight()) {
                    RunGuarded(Grid, [this, row] { Grid->SelectRow(row); });
                }
                return 1;
            }
            case FL_FOCUS:
            case FL_UNFOCUS:
                return 1;
            case FL_KEYBOARD: {
                TScrollCode code;
                switch (Fl::event_key()) {
                    case FL_Up: code = scLineUp; break;
                    case FL_Down: code = scLineDown; break;
                    case FL_Page_Up: code = scPageUp; break;
                    case FL_Page_Down: code = scPageDown; break;
                    case FL_Home: code = scTop; break;
                    case FL_End: code = scBottom; break;
                    // Other keys are left to FLTK.
                    default: return Fl_Group::handle(event);
                }
                RunGuarded(Grid, [this, code] { Grid->Scroll(code); });
                // Reached even when the move failed, since RunGuarded lets no exception of Scroll
                // through.
                SyncBar();
                return 1;
            }
            case FL_MOUSEWHEEL:
                if (Fl::event_dy() != 0) {
                    // One event moves one line, however large its distance; a negative distance
                    // means up.
                    const TScrollCode code = Fl::event_dy() < 0 ? scLineUp : scLineDown;
                    RunGuarded(Grid, [this, code] { Grid->Scroll(code); });
                    SyncBar();
                }
                return 1;
            default:
                return Fl_Group::handle(event);
        }
    }

private:
    void PlaceBar() {
        const int b = TDBGrid::kBorder;
        Bar->resize(x() + w() - b - TDBGrid::kScrollBarWidth, y() + b, TDBGrid::kScrollBarWidth,
                    std::max(h() - 2 * b, 0));
    }

    // The user moved the bar: a step of one is a line, anything else a position.
    void BarMoved() {
        if (Syncing) return;
        const int value = static_cast<int>(Bar->value());
        // Measured from the grid's position, not the bar's earlier value. At record 10, a bar
        // value of 11 is a line down, while 25 goes to that record. Without sequence numbers the
        // middle position is 1, so from there both ends count as a single line.
        const int step = value - Grid->ScrollPosition();
        if (step != 0) {
            RunGuarded(Grid, [this, value, step] {
                if (step == 1) {
                    Grid->Scroll(scLineDown);
                } else if (step == -1) {
                    Grid->Scroll(scLineUp);
                } else {
                    Grid->Scroll(scPosition, value);
                }
            });
        }
        // The dataset may not have moved as far as the bar (at an end, on a
        // failure): the bar shows where it is.
        SyncBar();
    }

    // The last argument turns FLTK's symbols off, so '@' shows as written and the text needs no
    // doubling by LabelText. Without a top or bottom flag the text is centred vertically.
    static void DrawText(const std::string& text, int x, int y, int w, int h, bool right) {
        const int pad = 2;
        fl_draw(AnsiToUtf8(text).c_str(), x + pad, y, std::max(w - 2 * pad, 0), h,
                (right ? FL_ALIGN_RIGHT : FL_ALIGN_LEFT) | FL_ALIGN_CLIP, nullptr, 0);
    }

    TDBGrid* Grid;
    Fl_Scrollbar* Bar;
    bool Syncing = false;
};

// The link is built before the body because SetBounds reaches Resized, which gives the link its
// buffer count.
TDBGrid::TDBGrid(TComponent* AOwner) : TControl(AOwner), Link(std::make_unique<TGridDataLink>(this)) {
    SetColor(clWindow);
    SetBounds(0, 0, 320, 120);
}

// The link goes first: leaving its data source it still tells this grid.
TDBGrid::~TDBGrid() { Link.reset(); }

TDataSource* TDBGrid::DataSource() const { return Link->DataSource(); }

void TDBGrid::SetDataSource(TDataSource* Value) {
    Link->SetDataSource(Value);
    Link->SetBufferCount(VisibleRowCount());
    // Called directly, so the grid is brought up to date even if the link sent no notice.
    DataChanged();
}

// Link is tested because notices can arrive during the destructor's reset(), which clears the
// pointer before it deletes the link. The grid then acts as if it had no dataset.
TDataSet* TDBGrid::ActiveDataSet() const { return Link && Link->Active() ? Link->DataSet() : nullptr; }

// Size 11 gives rows 18 pixels high. The size is at least 1, so dividing by the row height is
// possible.
int TDBGrid::RowHeight() const { return FltkFontOf(Font()).Size + 7; }

int TDBGrid::VisibleRowCount() const {
    const int room = Height() - 2 * kBorder - RowHeight();
    // Counts whole rows below the title: a room of 80 with rows of 18 gives 4. The minimum of 1
    // holds even when the grid has no height, so a page move still covers a record. The same
    // number sets the link's buffer.
    return std::max(1, room / RowHeight());
}

TField* TDBGrid::ColumnField(int column) const {
    TDataSet* dataSet = ActiveDataSet();
    if (dataSet == nullptr || column < 0) return nullptr;
    const TFields& fields = dataSet->Fields();
    for (int i = 0; i < fields.Count(); ++i) {
        if (!fields[i]->Visible()) continue;
        // Counts down over visible fields only. With fields A, hidden B and C, column 1 drops to 0
        // at A, passes B and returns C.
        if (column-- == 0) return fields[i];
    }
    return nullptr;
}

int TDBGrid::ColumnCount() const {
    TDataSet* dataSet = ActiveDataSet();
    if (dataSet == nullptr) return 0;
    int count = 0;
    for (int i = 0; i < dataSet->Fields().Count(); ++i) count += dataSet->Fields()[i]->Visible() ? 1 : 0;
    return count;
}

std::string TDBGrid::ColumnTitle(int column) const {
    TField* field = ColumnField(column);
    return field != nullptr ? field->DisplayLabel() : std::string();
}

int TDBGrid::ColumnWidth(int column) const {
    TField* field = ColumnField(column);
    if (field == nullptr) return 0;
    const TFont font = Font();
    // A field is as wide as its DisplayWidth in zeros. A negative width is raised to 0 first, as
    // it would turn into a huge length when made unsigned. Without a display, 10 characters at
    // size 11 give 71 + 6 = 77 pixels, unless the label needs more.
    const int data = TextWidth(font, std::string(static_cast<size_t>(std::max(field->DisplayWidth(), 0)), '0'));
    return std::max(data, TextWidth(font, field->DisplayLabel())) + 6;  // 2 pixels each side, the rule, 1 to spare
}

// Counts the records in the link's buffer, not those in the dataset, so row numbers are positions
// in that buffer.
int TDBGrid::RowCount() const { return ActiveDataSet() != nullptr ? Link->RecordCount() : 0; }

std::string TDBGrid::CellText(int column, int row) const {
    TField* field = ColumnField(column);
    if (field == nullptr || row < 0 || row >= RowCount()) return {};
    // The row's record becomes the active one just for reading it.
    const int current = Link->ActiveRecord();
    Link->SetActiveRecord(row);
    std::string text;
    try {
        text = field->DisplayText();
    } catch (...) {
        // The active record has to be restored on failure too, or the grid would take the row
        // being read for the current one.
        Link->SetActiveRecord(current);
        throw;
    }
    Link->SetActiveRecord(current);
    return text;
}

int TDBGrid::Row() const { return RowCount() > 0 ? Link->ActiveRecord() : -1; }

void TDBGrid::Scroll(TScrollCode code, int position) {
    TDataSet* dataSet = ActiveDataSet();
    if (dataSet == nullptr) return;
    switch (code) {
        case scLineUp: dataSet->MoveBy(-1); break;
        case scLineDown: dataSet->MoveBy(1); break;
        case scPageUp: dataSet->MoveBy(-VisibleRowCount()); break;
        case scPageDown: dataSet->MoveBy(VisibleRowCount()); break;
        case scTop: dataSet->First(); break;
        case scBottom: dataSet->Last(); break;
        case scPosition:
            // Positions here are record numbers starting at 1. Otherwise 0 means the beginning, 2
            // the end, and 1, somewhere between, moves nothing.
            if (dataSet->IsSequenced()) {
                if (position >= dataSet->RecordCount()) {
                    dataSet->Last();  // a number above the count means the end
                } else if (position <= 1) {
                    dataSet->First();
                } else {
                    dataSet->SetRecNo(position);
                }
            } else if (position <= 0) {
                dataSet->First();
            } else if (position >= 2) {
                dataSet->Last();
            }
            break;
    }
}

void TDBGrid::SelectRow(int row) {
    // Covers clicks below the last record and, since RowCount is then 0, a grid without an active
    // dataset.
    if (row < 0 || row >= RowCount()) return;
    // With record 2 active, a click on row 5 moves the dataset by 3.
    const int distance = row - Link->ActiveRecord();
    if (distance != 0) Link->DataSet()->MoveBy(distance);
}

void TDBGrid::CreateHandle() {
    // The parent's group is current during this call, so FLTK puts the new peer into it.
    Peer = new TGridPeer(this, WindowX(), WindowY(), Width(), Height());
    UpdatePeer();
    // Earlier data changes found no peer to update, so the bar takes over the scroll state now.
    static_cast<TGridPeer*>(Peer)->SyncBar();
    if (!Visible()) Peer->hide();
    if (!Enabled()) Peer->deactivate();
}

void TDBGrid::FontChanged() {
    TControl::FontChanged();
    // A new font changes how many rows fit even though the grid's size stays the same.
    Resized();  // the row height follows the font
}

void TDBGrid::Resized() {
    if (Link) Link->SetBufferCount(VisibleRowCount());
    DataChanged();
}

void TDBGrid::DataChanged() {
    // Comes first, so that the bar is synced from the new numbers.
    UpdateScrollBar();
    RepaintPeer();
}

void TDBGrid::UpdateScrollBar() {
    TDataSet* dataSet = ActiveDataSet();
    if (dataSet == nullptr) {
        ScrollPos = 0;
        ScrollRange = 0;
    } else if (dataSet->IsSequenced()) {
        const int count = dataSet->RecordCount();
        ScrollRange = count;
        // A record number outside the range is pulled to the nearer end; an empty dataset gives 0.
        ScrollPos = count <= 0 ? 0 : std::clamp(dataSet->RecNo(), 1, count);
    } else {
        ScrollRange = 2;
        // When Bof and Eof both hold, Bof wins and the bar stands at the beginning.
        ScrollPos = dataSet->Bof() ? 0 : dataSet->Eof() ? 2 : 1;
    }
}

void TDBGrid::RepaintPeer() {
    if (Peer == nullptr) return;
    static_cast<TGridPeer*>(Peer)->SyncBar();
    Peer->redraw();
}

}  // namespace platform
