#include "tests/gui/GuiFixture.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPalette>
#include <QWidget>
#include <fstream>
#include <ostream>

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "RGB(" << c.r << ", " << c.g << ", " << c.b << ")";
}

Rgb Gradient(int x, int y) { return {x % 256, y % 256, (x / 256 * 50 + y / 256 * 100 + 7) % 256}; }

namespace {

void Put16(std::vector<unsigned char>& v, std::size_t at, unsigned value) {
    v[at] = static_cast<unsigned char>(value & 0xFF);
    v[at + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

void Put32(std::vector<unsigned char>& v, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

std::vector<unsigned char> Headers(int width, int height, int bitCount, std::size_t tableBytes, std::size_t pixelBytes) {
    std::vector<unsigned char> file(54 + tableBytes + pixelBytes, 0);
    file[0] = 'B';
    file[1] = 'M';
    Put32(file, 2, static_cast<std::uint32_t>(file.size()));
    Put32(file, 10, static_cast<std::uint32_t>(54 + tableBytes));
    Put32(file, 14, 40);
    Put32(file, 18, static_cast<std::uint32_t>(width));
    Put32(file, 22, static_cast<std::uint32_t>(height));
    Put16(file, 26, 1);
    Put16(file, 28, static_cast<unsigned>(bitCount));
    Put32(file, 34, static_cast<std::uint32_t>(pixelBytes));
    return file;
}

void Write(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

void WriteBmp(const std::string& path, int width, int height, int bitCount, const PixelFn& pixel) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    if (bitCount == 24) {
        const std::size_t stride = (3 * w + 3) / 4 * 4;
        std::vector<unsigned char> file = Headers(width, height, 24, 0, stride * h);
        for (std::size_t row = 0; row < h; ++row) {
            const int y = height - 1 - static_cast<int>(row);
            for (std::size_t x = 0; x < w; ++x) {
                const Rgb c = pixel(static_cast<int>(x), y);
                const std::size_t at = 54 + row * stride + 3 * x;
                file[at] = static_cast<unsigned char>(c.b);
                file[at + 1] = static_cast<unsigned char>(c.g);
                file[at + 2] = static_cast<unsigned char>(c.r);
            }
        }
        Write(path, file);
    } else {
        const std::size_t stride = (w + 3) / 4 * 4;
        std::vector<unsigned char> file = Headers(width, height, 8, 1024, stride * h);
        for (std::size_t i = 0; i < 256; ++i)
            for (std::size_t k = 0; k < 3; ++k) file[54 + 4 * i + k] = static_cast<unsigned char>(i);
        for (std::size_t row = 0; row < h; ++row)
            for (std::size_t x = 0; x < w; ++x)
                file[54 + 1024 + row * stride + x] =
                    static_cast<unsigned char>(pixel(static_cast<int>(x), height - 1 - static_cast<int>(row)).r);
        Write(path, file);
    }
}

void WriteBmpHeaderOnly(const std::string& path, int width, int height, int bitCount) {
    Write(path, Headers(width, height, bitCount, 0, 64));
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void DialogTest::SetUp() {
    ASSERT_TRUE(m_dir.isValid());
    m_oldChooser = seams::SetFileChooserHandler([this](const seams::FileChooserRequest& request) {
        choosers.push_back(request);
        if (m_answers.empty()) return std::optional<std::string>();
        std::optional<std::string> answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    });
    m_oldBox = seams::SetMessageBoxHandler([this](const seams::MessageBoxRequest& request) {
        boxes.push_back(request);
        return IDOK;
    });
    g_layoutPending = true;
    dlg = std::make_unique<TestDialog>();
    ASSERT_TRUE(dlg->CreateModeless());
    Flush();
}

void DialogTest::TearDown() {
    dlg.reset();
    seams::SetFileChooserHandler(std::move(m_oldChooser));
    seams::SetMessageBoxHandler(std::move(m_oldBox));
    EXPECT_TRUE(m_answers.empty()) << "a chooser answer was not used";
}

std::string DialogTest::Path(const std::string& name) const { return m_dir.filePath(QString::fromStdString(name)).toStdString(); }

std::string DialogTest::Bmp(const std::string& name, int width, int height, int bitCount, const PixelFn& pixel) {
    const std::string path = Path(name);
    WriteBmp(path, width, height, bitCount, pixel);
    return path;
}

QWidget* DialogTest::Widget(int id) const {
    CWnd* item = dlg->GetDlgItem(id);
    return item ? item->GetSafeHwnd() : nullptr;
}

QAbstractButton* DialogTest::Button(int id) const { return dynamic_cast<QAbstractButton*>(Widget(id)); }

bool DialogTest::Enabled(int id) const { return Widget(id)->isEnabled(); }

void DialogTest::Click(int id) {
    QAbstractButton* button = Button(id);
    ASSERT_NE(button, nullptr);
    button->click();
    Flush();
}

void DialogTest::LoadCover(const std::string& path) {
    Answer(path);
    Click(IDC_COVER_IMAGE);
}

void DialogTest::LoadWatermark(const std::string& path) {
    Answer(path);
    Click(IDC_WATERMARK);
}

void DialogTest::Flush() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QImage DialogTest::ShownClient(const CStatic& frame, bool flush) {
    if (flush) Flush();
    const QImage shown = frame.GetSafeHwnd()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    return shown.copy(1, 1, shown.width() - 2, shown.height() - 2);
}

Rgb DialogTest::ShownPixel(const CStatic& frame, int x, int y) { return ToRgb(ShownClient(frame).pixel(x, y)); }

Rgb DialogTest::Background() const { return ToRgb(dlg->GetSafeHwnd()->palette().color(QPalette::Window).rgb()); }
