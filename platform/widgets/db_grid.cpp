#include "platform/widgets/db_grid.h"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/fl_draw.H>

#include <algorithm>

namespace platform {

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
        Bar = new Fl_Scrollbar(0, 0, TDBGrid::kScrollBarWidth, 1);
        Bar->type(FL_VERTICAL);
        Bar->linesize(1);
        Bar->callback([](Fl_Widget*, void* self) { static_cast<TGridPeer*>(self)->BarMoved(); }, this);
        end();
        resizable(nullptr);
        PlaceBar();
    }

    void resize(int x, int y, int w, int h) override {
        Fl_Widget::resize(x, y, w, h);
        PlaceBar();
    }

    // Shows the grid's scroll range and position.
    void SyncBar() {
        Syncing = true;
        const int range = Grid->ScrollMax();
        const int first = Grid->View && Grid->View->IsSequenced() ? 1 : 0;
        if (range <= first) {
            Bar->bounds(first, first);
            Bar->value(first);
            Bar->slider_size(1.0);
            Bar->deactivate();
        } else {
            Bar->bounds(first, range);
            Bar->value(std::max(Grid->ScrollPosition(), first));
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
                fl_xyline(cellLeft, rowTop + rowHeight - 1, cellLeft + width - 1);
                fl_yxline(cellLeft + width - 1, rowTop, rowTop + rowHeight - 1);
                fl_color(FlColor(r == current ? clHighlightText : font.Color));
                DrawText(Grid->CellText(c, r), cellLeft, rowTop, width, rowHeight,
                         Grid->View->Field(c).RightAligned);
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
                Fl::focus(this);
                const int row = (Fl::event_y() - y() - TDBGrid::kBorder) / Grid->RowHeight() - 1;
                if (Fl::event_y() - y() - TDBGrid::kBorder >= Grid->RowHeight()) {
                    RunGuarded([this, row] { Grid->SelectRow(row); });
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
                    default: return Fl_Group::handle(event);
                }
                RunGuarded([this, code] { Grid->Scroll(code); });
                SyncBar();
                return 1;
            }
            case FL_MOUSEWHEEL:
                if (Fl::event_dy() != 0) {
                    const TScrollCode code = Fl::event_dy() < 0 ? scLineUp : scLineDown;
                    RunGuarded([this, code] { Grid->Scroll(code); });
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
        const int step = value - Grid->ScrollPosition();
        if (step != 0) {
            RunGuarded([this, value, step] {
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

    static void DrawText(const std::string& text, int x, int y, int w, int h, bool right) {
        const int pad = 2;
        fl_draw(AnsiToUtf8(text).c_str(), x + pad, y, std::max(w - 2 * pad, 0), h,
                (right ? FL_ALIGN_RIGHT : FL_ALIGN_LEFT) | FL_ALIGN_CLIP, nullptr, 0);
    }

    TDBGrid* Grid;
    Fl_Scrollbar* Bar;
    bool Syncing = false;
};

TDBGrid::TDBGrid(std::string name) : TControl(std::move(name)) {
    SetColor(clWindow);
    SetBounds(0, 0, 320, 120);
}

TDBGrid::~TDBGrid() {
    if (View) View->SetClient(nullptr);
}

void TDBGrid::SetDataView(std::unique_ptr<TDataView> view) {
    if (View) View->SetClient(nullptr);
    View = std::move(view);
    if (View) {
        View->SetClient(this);
        View->SetBufferCount(VisibleRowCount());
    }
    DataChanged();
}

int TDBGrid::RowHeight() const { return FltkFontOf(Font()).Size + 7; }

int TDBGrid::VisibleRowCount() const {
    const int room = Height() - 2 * kBorder - RowHeight();
    return std::max(1, room / RowHeight());
}

int TDBGrid::ColumnCount() const { return View && View->Active() ? View->FieldCount() : 0; }

std::string TDBGrid::ColumnTitle(int column) const {
    if (column < 0 || column >= ColumnCount()) return {};
    return View->Field(column).Title;
}

int TDBGrid::ColumnWidth(int column) const {
    if (column < 0 || column >= ColumnCount()) return 0;
    const TDataViewField field = View->Field(column);
    const TFont font = Font();
    const int data = TextWidth(font, std::string(static_cast<size_t>(std::max(field.DisplayWidth, 0)), '0'));
    return std::max(data, TextWidth(font, field.Title)) + 6;  // 2 pixels each side, the rule, 1 to spare
}

int TDBGrid::RowCount() const { return View && View->Active() ? View->BufferRecordCount() : 0; }

std::string TDBGrid::CellText(int column, int row) const {
    if (column < 0 || column >= ColumnCount() || row < 0 || row >= RowCount()) return {};
    return View->DisplayText(row, column);
}

int TDBGrid::Row() const { return RowCount() > 0 ? View->ActiveRecord() : -1; }

void TDBGrid::Scroll(TScrollCode code, int position) {
    if (!View || !View->Active()) return;
    switch (code) {
        case scLineUp: View->MoveBy(-1); break;
        case scLineDown: View->MoveBy(1); break;
        case scPageUp: View->MoveBy(-VisibleRowCount()); break;
        case scPageDown: View->MoveBy(VisibleRowCount()); break;
        case scTop: View->First(); break;
        case scBottom: View->Last(); break;
        case scPosition:
            if (View->IsSequenced()) {
                if (position >= View->RecordCount()) {
                    View->Last();  // a number above the count means the end
                } else if (position <= 1) {
                    View->First();
                } else {
                    View->SetRecNo(position);
                }
            } else if (position <= 0) {
                View->First();
            } else if (position >= 2) {
                View->Last();
            }
            break;
    }
}

void TDBGrid::SelectRow(int row) {
    if (row < 0 || row >= RowCount()) return;
    const int distance = row - View->ActiveRecord();
    if (distance != 0) View->MoveBy(distance);
}

void TDBGrid::CreateHandle() {
    Peer = new TGridPeer(this, WindowX(), WindowY(), Width(), Height());
    UpdatePeer();
    static_cast<TGridPeer*>(Peer)->SyncBar();
    if (!Visible()) Peer->hide();
    if (!Enabled()) Peer->deactivate();
}

void TDBGrid::FontChanged() {
    TControl::FontChanged();
    Resized();  // the row height follows the font
}

void TDBGrid::Resized() {
    if (View) View->SetBufferCount(VisibleRowCount());
    DataChanged();
}

void TDBGrid::DataChanged() {
    UpdateScrollBar();
    RepaintPeer();
}

void TDBGrid::UpdateScrollBar() {
    if (!View || !View->Active()) {
        ScrollPos = 0;
        ScrollRange = 0;
    } else if (View->IsSequenced()) {
        const int count = View->RecordCount();
        ScrollRange = count;
        ScrollPos = count <= 0 ? 0 : std::clamp(View->RecNo(), 1, count);
    } else {
        ScrollRange = 2;
        ScrollPos = View->Bof() ? 0 : View->Eof() ? 2 : 1;
    }
}

void TDBGrid::RepaintPeer() {
    if (Peer == nullptr) return;
    static_cast<TGridPeer*>(Peer)->SyncBar();
    Peer->redraw();
}

}  // namespace platform
