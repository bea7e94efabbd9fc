#pragma once

// Drawing contexts, device bitmaps and icons. A context draws into an image:
// the backing image of a pane frame (GetDC on the frame), the image of the
// bitmap selected into a memory context, or, inside the dialog's paint event,
// the dialog itself (CPaintDC).

#include <QImage>

#include "platform/qt/WinDefs.h"

class QIcon;
class QPainter;
class QWidget;
class CWnd;

using HICON = const QIcon*;
using HCURSOR = HICON;

// A device bitmap: an upright 32-bit image.
class CBitmap {
public:
    CBitmap() = default;
    CBitmap(const CBitmap&) = delete;
    CBitmap& operator=(const CBitmap&) = delete;

    // The window (x0, y0, w, h) of a bottom-up 24-bit image (rows of
    // ((3 * biWidth + 3) / 4) * 4 bytes, blue-green-red), made upright: bitmap
    // pixel (i, j) is image pixel (x0 + i, y0 + j) counted from the top. Only
    // the window is read, clipped to the image. FALSE when it is empty.
    BOOL CreateDIBitmap(const BITMAPINFOHEADER& header, const BYTE* bits, const CRect& window);
    // A bitmap resource by its number (see RegisterBitmapResource); FALSE when unknown.
    BOOL LoadBitmap(UINT id);
    BOOL CreateFromImage(const QImage& image);
    BOOL DeleteObject();

    bool IsNull() const { return m_image.isNull(); }
    int Width() const { return m_image.width(); }
    int Height() const { return m_image.height(); }
    QImage& Image() { return m_image; }
    const QImage& Image() const { return m_image; }

private:
    QImage m_image;
};

class CDC {
public:
    CDC() = default;
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    // A memory context; draw into it by selecting a bitmap.
    BOOL CreateCompatibleDC(CDC* dc);
    BOOL DeleteDC();
    // Returns the bitmap selected before (null for a fresh memory context).
    CBitmap* SelectObject(CBitmap* bitmap);

    // Copies a w x h rectangle from (xSrc, ySrc) of src to (x, y) of this
    // context with SRCCOPY, SRCAND or SRCPAINT. Pixels outside either surface
    // are left out.
    BOOL BitBlt(int x, int y, int width, int height, CDC* src, int xSrc, int ySrc, DWORD rop);
    BOOL DrawIcon(int x, int y, HICON icon);
    void FillSolidRect(const CRect& rect, QRgb colour);

    // The image drawn into, or null (a paint context outside a paint event).
    QImage* Surface() const;

protected:
    void Changed();  // drawing reached a window: schedule its repaint

    QImage* m_target = nullptr;    // a frame's backing image
    QWidget* m_window = nullptr;   // the widget showing m_target
    QPainter* m_painter = nullptr; // the dialog's paint-event painter (CPaintDC)
    bool m_memory = false;
    CBitmap* m_selected = nullptr;
    friend class CWnd;
};

// The paint bracket of a window: BeginPaint in the constructor, EndPaint in the destructor.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC() override;

private:
    CWnd* m_wnd;
};

struct PAINTSTRUCT {
    CDC* hdc = nullptr;
    BOOL fErase = FALSE;
    CRect rcPaint;
};

// Bitmap and icon resources: a picture registered by the program, else the
// Qt resource ":/bitmaps/<id>.png", or for an icon every image in ":/icons/<id>/".
using BitmapMaker = QImage (*)();
using IconMaker = QIcon (*)();
void RegisterBitmapResource(UINT id, BitmapMaker maker);
void RegisterIconResource(UINT id, IconMaker maker);
// The icon, loaded once and kept for the life of the program; null when unknown.
HICON LoadIcon(UINT id);
