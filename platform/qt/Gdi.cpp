/*
 * Emulates a small part of the Windows drawing interface on top of QImage. Pictures come from
 * registered makers or Qt resources, are held as 32-bit images in CBitmap, and are combined pixel
 * by pixel through CDC. A context writes either to an image it points at or to a painter borrowed
 * while a dialog is being painted. Selecting a bitmap into a memory context makes that bitmap's
 * own image the target, so the bitmap must outlive the selection. After drawing into an image, the
 * context asks the window showing it, if there is one, to repaint.
 */
#include "platform/qt/Gdi.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <map>
#include <memory>

#include "image/Dib.h"
#include "platform/qt/Dialog.h"
#include "platform/qt/Wnd.h"

namespace {

// Built on first use, so a registration made while static objects in other files are being
// initialised still finds the map ready.
std::map<UINT, BitmapMaker>& BitmapMakers() {
    static std::map<UINT, BitmapMaker> makers;
    return makers;
}

std::map<UINT, IconMaker>& IconMakers() {
    static std::map<UINT, IconMaker> makers;
    return makers;
}

}  // namespace

// The compiled-in resources live in a static library: make sure they are
// linked and registered (outside any namespace, as Qt requires).
static void InitResources() {
    static bool done = false;
    if (done) return;
    done = true;
    Q_INIT_RESOURCE(dotveil);
}

// Registering an id again replaces its maker. LoadBitmap runs the maker on each call, but an icon
// already loaded stays cached, so icon makers must be registered before the first LoadIcon of
// their id.
void RegisterBitmapResource(UINT id, BitmapMaker maker) { BitmapMakers()[id] = maker; }
void RegisterIconResource(UINT id, IconMaker maker) { IconMakers()[id] = maker; }

HICON LoadIcon(UINT id) {
    // Owns the icons: callers get a plain pointer and must not delete it.
    static std::map<UINT, std::unique_ptr<QIcon>> loaded;
    auto it = loaded.find(id);
    if (it != loaded.end()) return it->second.get();
    InitResources();
    QIcon icon;
    const auto maker = IconMakers().find(id);
    if (maker != IconMakers().end()) {
        icon = maker->second();
    } else {
        // Every picture in ":/icons/<id>/" is one size of the icon.
        const QDir sizes(QStringLiteral(":/icons/%1").arg(id));
        for (const QString& file : sizes.entryList(QDir::Files)) icon.addFile(sizes.filePath(file));
    }
    // A failure is not cached, so an icon registered later can still be found. An id without a
    // directory has no files to add and also ends here.
    if (icon.isNull()) return nullptr;
    return loaded.emplace(id, std::make_unique<QIcon>(icon)).first->second.get();
}

BOOL CBitmap::CreateDIBitmap(const BITMAPINFOHEADER& header, const BYTE* bits, const CRect& window) {
    // The old image goes first, so any failure below leaves the bitmap empty rather than showing
    // stale content.
    m_image = QImage();
    const LONG width = header.biWidth;
    const LONG height = header.biHeight;
    // A negative height, which marks a top-down image, is refused: the row arithmetic below
    // assumes bottom-up storage.
    if (!bits || width <= 0 || height <= 0) return FALSE;
    const int x0 = std::max(0, window.left);
    const int y0 = std::max(0, window.top);
    const int x1 = std::min<int>(width, window.right);
    const int y1 = std::min<int>(height, window.bottom);
    if (x1 <= x0 || y1 <= y0) return FALSE;
    // Rows are padded to a multiple of four bytes: a width of 5 takes 15 bytes and is stored as
    // 16. With height 4 and x0 = 2, the top row is then read from byte 16 * 3 + 3 * 2 = 54.
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    m_image = QImage(x1 - x0, y1 - y0, QImage::Format_RGB32);
    if (m_image.isNull()) return FALSE;
    for (int y = y0; y < y1; ++y) {
        // Row y from the top is stored row height - 1 - y.
        const BYTE* src = bits + stride * static_cast<std::size_t>(height - 1 - y) + 3 * static_cast<std::size_t>(x0);
        auto* dst = reinterpret_cast<QRgb*>(m_image.scanLine(y - y0));
        for (int x = x0; x < x1; ++x, src += 3) *dst++ = qRgb(src[2], src[1], src[0]);
    }
    return TRUE;
}

BOOL CBitmap::LoadBitmap(UINT id) {
    m_image = QImage();
    InitResources();
    const auto maker = BitmapMakers().find(id);
    if (maker != BitmapMakers().end()) {
        m_image = maker->second();
    } else {
        const QString path = QStringLiteral(":/bitmaps/%1.png").arg(id);
        if (QFile::exists(path)) m_image = QImage(path);
    }
    // BitBlt reads scan lines as 32-bit pixels, so every picture is brought to that format
    // whatever the maker or file supplied.
    if (!m_image.isNull()) m_image = m_image.convertToFormat(QImage::Format_RGB32);
    return m_image.isNull() ? FALSE : TRUE;
}

BOOL CBitmap::CreateFromImage(const QImage& image) {
    m_image = image.convertToFormat(QImage::Format_RGB32);
    return m_image.isNull() ? FALSE : TRUE;
}

BOOL CBitmap::DeleteObject() {
    const bool had = !m_image.isNull();
    m_image = QImage();
    return had ? TRUE : FALSE;
}

CDC::~CDC() = default;

BOOL CDC::CreateCompatibleDC(CDC*) {
    m_memory = true;
    m_target = nullptr;
    m_window = nullptr;
    m_painter = nullptr;
    m_selected = nullptr;
    return TRUE;
}

BOOL CDC::DeleteDC() {
    const bool was = m_memory;
    m_memory = false;
    m_selected = nullptr;
    m_target = nullptr;
    return was ? TRUE : FALSE;
}

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    CBitmap* previous = m_selected;
    m_selected = bitmap;
    // Points at the image member inside the bitmap, so reloading the bitmap later keeps the target
    // valid. Outside a memory context the selection is only remembered and drawing still goes to
    // the old target.
    if (m_memory) m_target = bitmap ? &bitmap->Image() : nullptr;
    return previous;
}

QImage* CDC::Surface() const { return m_target; }

BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* src, int xSrc, int ySrc, DWORD rop) {
    QImage* dst = m_target;
    const QImage* from = src ? src->m_target : nullptr;
    if (!dst || !from || dst->isNull() || from->isNull()) return FALSE;
    if (rop != SRCCOPY && rop != SRCAND && rop != SRCPAINT) return FALSE;
    // Clip the rectangle to both surfaces.
    int dx = x, dy = y, sx = xSrc, sy = ySrc, w = width, h = height;
    // Cutting one side shifts the other by the same amount: x = -3, xSrc = 0, width = 10 becomes
    // dx = 0, sx = 3, w = 7. The source steps that follow can only raise dx and dy, so these need
    // no second check.
    if (dx < 0) { sx -= dx; w += dx; dx = 0; }
    if (dy < 0) { sy -= dy; h += dy; dy = 0; }
    if (sx < 0) { dx -= sx; w += sx; sx = 0; }
    if (sy < 0) { dy -= sy; h += sy; sy = 0; }
    w = std::min({w, dst->width() - dx, from->width() - sx});
    h = std::min({h, dst->height() - dy, from->height() - sy});
    // A rectangle clipped away entirely counts as success, but no repaint is scheduled.
    if (w <= 0 || h <= 0) return TRUE;
    // One loop per operation, so the per-pixel work is a single move or bit operation.
    const auto apply = [&](auto combine) {
        for (int j = 0; j < h; ++j) {
            const auto* s = reinterpret_cast<const QRgb*>(from->constScanLine(sy + j)) + sx;
            auto* d = reinterpret_cast<QRgb*>(dst->scanLine(dy + j)) + dx;
            // RGB32 pixels carry FF in the top byte. Forcing it in the source keeps SRCAND from
            // clearing it in the target.
            for (int i = 0; i < w; ++i) d[i] = combine(d[i], s[i] | 0xFF000000u);
        }
    };
    if (rop == SRCCOPY)
        apply([](QRgb, QRgb source) { return source; });
    else if (rop == SRCAND)
        apply([](QRgb target, QRgb source) { return target & source; });
    else
        apply([](QRgb target, QRgb source) { return target | source; });
    Changed();
    return TRUE;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
    if (!icon) return FALSE;
    const int side = GetSystemMetrics(SM_CXICON);
    const QPixmap pixmap = icon->pixmap(side, side);
    // The painter is already drawing to the screen, so this path skips Changed; asking for a
    // repaint from inside a paint event would cause another one each time.
    if (m_painter) {
        m_painter->drawPixmap(x, y, pixmap);
    } else if (m_target) {
        QPainter painter(m_target);
        painter.drawPixmap(x, y, pixmap);
        Changed();
    } else {
        return FALSE;
    }
    return TRUE;
}

void CDC::FillSolidRect(const CRect& rect, QRgb colour) {
    if (m_painter) {
        m_painter->fillRect(rect.left, rect.top, rect.Width(), rect.Height(), QColor::fromRgb(colour));
    } else if (m_target) {
        QPainter painter(m_target);
        painter.fillRect(rect.left, rect.top, rect.Width(), rect.Height(), QColor::fromRgb(colour));
        Changed();
    }
}

void CDC::Changed() {
    // Only queues a repaint, so several drawing calls in a row can share one. A memory context has
    // no window and does nothing here.
    if (m_window) m_window->update();
}

CPaintDC::CPaintDC(CWnd* wnd) : m_wnd(wnd) {
    PAINTSTRUCT paint;
    wnd->BeginPaint(&paint);
    // For a window that is not a CDialog no painter is set, so DrawIcon returns FALSE and
    // FillSolidRect draws nothing. The painter is borrowed, so this object must not outlive the
    // paint event.
    if (auto* dialog = dynamic_cast<CDialog*>(wnd)) m_painter = dialog->CurrentPainter();
}

CPaintDC::~CPaintDC() {
    PAINTSTRUCT paint;
    m_wnd->EndPaint(&paint);
}
