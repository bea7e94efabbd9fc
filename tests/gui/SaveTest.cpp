// "Embedding" and "Save As ...": the chooser, the extension rule, failures.

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "app/Messages.h"
#include "tests/gui/GuiFixture.h"

namespace {

bool IsPng(const std::vector<unsigned char>& bytes) {
    return bytes.size() > 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
}

bool IsBmp(const std::vector<unsigned char>& bytes) { return bytes.size() > 54 && bytes[0] == 'B' && bytes[1] == 'M'; }

}  // namespace

class SaveTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        LoadCover(Bmp("cover.bmp", 31, 17));
        LoadWatermark(Bmp("mark.bmp", 13, 9));
        Embed();
        choosers.clear();
    }

    void SaveAs(std::optional<std::string> answer) {
        Answer(std::move(answer));
        Click(IDC_SAVE_AS);
    }
};

TEST_F(SaveTest, EmbeddingHalftonesTheCoverAndKeepsTheWatermark) {
    const LONG stride = DibRowStride(31);
    for (LONG row = 0; row < 17; ++row)
        for (LONG i = 0; i < 3 * 31; ++i) {
            const BYTE v = dlg->m_cover.pBits[static_cast<std::size_t>(row * stride + i)];
            ASSERT_TRUE(v == 0 || v == 255) << row << " " << i;
        }
    EXPECT_EQ(dlg->m_watermark.Width(), 13);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SaveTest, TheSaveChooserOffersPngFirstWithAPattern) {
    SaveAs(std::nullopt);
    ASSERT_EQ(choosers.size(), 1u);
    EXPECT_FALSE(choosers[0].open);
    EXPECT_EQ(choosers[0].defaultExt, "png");
    EXPECT_EQ(choosers[0].fileName, "*.png");
    EXPECT_EQ(choosers[0].flags, 6u);
    EXPECT_EQ(choosers[0].filter, "PNG(*.PNG)|*.PNG|Bitmap(*.bmp)|*.BMP||");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SaveTest, TheExtensionChoosesTheFormat) {
    struct Case {
        const char* typed;
        const char* written;
        bool png;
    };
    const Case cases[] = {
        {"plain", "plain.png", true}, {"upper.PNG", "upper.PNG", true}, {"lower.bmp", "lower.bmp", false},
        {"mixed.Bmp", "mixed.Bmp", false}, {"caps.BMP", "caps.BMP", false}, {"other.jpg", "other.jpg", true},
    };
    for (const Case& c : cases) {
        SaveAs(Path(c.typed));
        const std::vector<unsigned char> bytes = ReadFile(Path(c.written));
        EXPECT_EQ(c.png ? IsPng(bytes) : IsBmp(bytes), true) << c.typed;
        if (!c.png) {
            EXPECT_EQ(bytes.size(), 54u + 96u * 17u) << c.typed;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(Path("plain"))) << "the default extension is appended before writing";
    EXPECT_TRUE(boxes.empty()) << "a successful save shows nothing";
}

TEST_F(SaveTest, NamesWithSpacesAndJapaneseCharactersSave) {
    SaveAs(Path("結果 画像.png"));
    SaveAs(Path("結果 画像.bmp"));
    EXPECT_TRUE(IsPng(ReadFile(Path("結果 画像.png"))));
    EXPECT_TRUE(IsBmp(ReadFile(Path("結果 画像.bmp"))));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SaveTest, AFolderThatDoesNotExistGivesTheSaveMessageAndNoFile) {
    SaveAs(Path("missing/out.png"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, messages::kSaveFailed);
    EXPECT_EQ(boxes[0].flags, 0x30u);
    EXPECT_EQ(boxes[0].caption, "Dotveil");
    EXPECT_FALSE(std::filesystem::exists(Path("missing")));
}

TEST_F(SaveTest, AWriteThatFailsLeavesTheExistingFileIntact) {
    for (const char* name : {"kept.png", "kept.bmp"}) {
        const std::string path = Path(name);
        const std::vector<unsigned char> before(300, 0x5A);
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(before.data(), 1, before.size(), f);
            std::fclose(f);
        }
        boxes.clear();
        // Files may not grow past 64 bytes while the save runs, so every write of it fails.
        auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 64;
        setrlimit(RLIMIT_FSIZE, &small);
        SaveAs(path);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        ASSERT_EQ(boxes.size(), 1u) << name;
        EXPECT_EQ(boxes[0].text, messages::kSaveFailed);
        EXPECT_EQ(ReadFile(path), before) << name;
    }
}

TEST_F(SaveTest, ACoverLoadedAfterEmbeddingIsSavedAsItWasRead) {
    LoadCover(Bmp("fresh.bmp", 5, 3));
    EXPECT_TRUE(Enabled(IDC_SAVE_AS));
    SaveAs(Path("fresh-out.bmp"));
    EXPECT_EQ(ReadFile(Path("fresh-out.bmp")), ReadFile(Path("fresh.bmp")));
}
