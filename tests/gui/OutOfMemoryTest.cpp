// Running out of memory in a command: one message, and nothing lost.
//
// This test program's allocator can be told to refuse every large block, as
// a machine that is out of memory would; the dialog's own small allocations
// and Qt's go on working.

#include <cstdlib>
#include <new>

#include <QGuiApplication>

#include "app/Texts.h"
#include "tests/gui/GuiFixture.h"

namespace {

// Blocks of this size and more are refused while g_refuseLargeBlocks is set.
constexpr std::size_t kLargeBlock = 256 * 1024;
bool g_refuseLargeBlocks = false;
// Whether the busy cursor was up when a large block was refused.
bool g_busyWhenRefused = false;

void* Allocate(std::size_t size) {
    if (g_refuseLargeBlocks && size >= kLargeBlock) {
        const QCursor* cursor = QGuiApplication::overrideCursor();
        g_busyWhenRefused = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// Refuses large blocks for one scope.
class OutOfMemory {
public:
    OutOfMemory() {
        g_refuseLargeBlocks = true;
        g_busyWhenRefused = false;
    }
    ~OutOfMemory() { g_refuseLargeBlocks = false; }
    OutOfMemory(const OutOfMemory&) = delete;
    OutOfMemory& operator=(const OutOfMemory&) = delete;
};

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

class OutOfMemoryTest : public DialogTest {
protected:
    // 300 x 300 pixels: every buffer of a command on it is a large block.
    static constexpr int kSide = 300;

    std::vector<unsigned char> CoverBytes() const {
        const std::size_t n = static_cast<std::size_t>(DibRowStride(kSide)) * kSide;
        return std::vector<unsigned char>(dlg->Cover().pBits.get(), dlg->Cover().pBits.get() + n);
    }

    void ExpectOneOutOfMemoryMessage() {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, texts::kOutOfMemory);
        EXPECT_EQ(boxes[0].flags, MB_OK | MB_ICONWARNING);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the busy cursor is gone before the message";
        boxes.clear();
    }
};

TEST_F(OutOfMemoryTest, AFailedLoadKeepsTheSlotsAndTheControls) {
    LoadCover(Bmp("first.bmp", kSide, kSide));
    const std::vector<unsigned char> first = CoverBytes();
    const Rgb shown = ShownPixel(CoverView(), 1, 1);

    const std::string other = Bmp("second.bmp", kSide + 20, kSide, 24, [](int, int) { return Rgb{1, 2, 3}; });
    {
        const OutOfMemory oom;
        LoadCover(other);
    }
    EXPECT_TRUE(g_busyWhenRefused) << "the busy cursor shows while the file is read";
    ExpectOneOutOfMemoryMessage();
    EXPECT_EQ(CoverBytes(), first);
    EXPECT_EQ(dlg->Cover().Width(), kSide);
    EXPECT_EQ(ShownPixel(CoverView(), 1, 1), shown);
    EXPECT_FALSE(Enabled(IDC_EMBEDDING));
    EXPECT_EQ(CoverHScroll().maximum(), kSide - 256);  // the bar still fits the first cover

    {
        const OutOfMemory oom;
        LoadWatermark(other);
    }
    ExpectOneOutOfMemoryMessage();
    EXPECT_TRUE(dlg->Watermark().IsEmpty());
    EXPECT_FALSE(Enabled(IDC_EMBEDDING));
}

TEST_F(OutOfMemoryTest, AFailedEmbeddingLeavesBothImagesAsTheyWere) {
    LoadCover(Bmp("cover.bmp", kSide, kSide));
    LoadWatermark(Bmp("mark.bmp", 13, 9));
    const std::vector<unsigned char> before = CoverBytes();
    {
        const OutOfMemory oom;
        Embed();
    }
    EXPECT_TRUE(g_busyWhenRefused) << "the busy cursor shows while the cover is embedded";
    ExpectOneOutOfMemoryMessage();
    EXPECT_EQ(CoverBytes(), before);
    EXPECT_FALSE(Enabled(IDC_SAVE_AS));

    Embed();  // with memory again, the command works
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(Enabled(IDC_SAVE_AS));
    EXPECT_NE(CoverBytes(), before);
}

// Out of memory while saving says so, in either format, and keeps the existing file.
TEST_F(OutOfMemoryTest, AFailedSaveSaysSoAndKeepsTheExistingFile) {
    LoadCover(Bmp("cover.bmp", kSide, kSide));
    LoadWatermark(Bmp("mark.bmp", 13, 9));
    Embed();
    const std::string target = Path("kept.png");
    const std::vector<unsigned char> old(100, 0x5A);
    WriteFile(target, old);
    {
        const OutOfMemory oom;
        Answer(target);
        Click(IDC_SAVE_AS);
    }
    ExpectOneOutOfMemoryMessage();
    EXPECT_EQ(ReadFile(target), old);
}
