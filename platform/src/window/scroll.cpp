// ScrollWindowEx (device/commctrl.h): nothing is drawn, so scrolling a
// window only moves the children it is asked to move.
#include "window/engine.h"

#include <device/commctrl.h>

#include <algorithm>

using namespace qb::wnd;

namespace {

// Right and bottom edges are exclusive, so rectangles that only touch do not meet: 0 to 10 and 10
// to 20 give false.
bool Meets(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

extern "C" int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT*, HRGN, LPRECT update,
                              UINT flags) {
    if (!FindOrFail(hwnd)) return 0;
    RECT area{};
    if (scroll)
        area = *scroll;
    else
        GetClientRect(hwnd, &area);
    if (update) {
        // The strip the content left behind.
        *update = area;
        // Scrolling an area from 0 to 100 by dy = -30 leaves the strip 70 to 100. The limit keeps
        // the strip inside the area when the distance exceeds its height.
        if (dy < 0) update->top = std::max(area.top, area.bottom + dy);
        if (dy > 0) update->bottom = std::min(area.bottom, area.top + dy);
        if (dx < 0) update->left = std::max(area.left, area.right + dx);
        if (dx > 0) update->right = std::min(area.right, area.left + dx);
        if (dx == 0 && dy == 0) *update = RECT{};
    }
    if (dx == 0 && dy == 0) return NULLREGION;
    if (!(flags & SW_SCROLLCHILDREN)) return SIMPLEREGION;
    // Positions are collected under the lock and applied after its release, since SetWindowPos can
    // run window procedures. Without a scroll rectangle every child found moves; with one, only
    // those overlapping it.
    std::vector<std::pair<HWND, RECT>> moves;
    {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto w = Find(hwnd);
        if (!w) return 0;
        for (HWND child : w->children) {
            auto c = Find(child);
            if (c && (!scroll || Meets(c->rect, area))) moves.emplace_back(child, c->rect);
        }
    }
    for (auto& [child, r] : moves)
        SetWindowPos(child, nullptr, r.left + dx, r.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return SIMPLEREGION;
}
