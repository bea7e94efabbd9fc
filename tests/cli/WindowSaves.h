#pragma once

// What the window saves, for command-line tests that compare the program's
// PNG files with it.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "image/Dib.h"
#include "image/DibWriters.h"
#include "watermark/Embed.h"

namespace clitest {

// Marks the cover file `cover` in `dir` with the watermark file `watermark`
// there, as the window does, and saves the result as the window would:
// window.png with the default PNG options and window-fast.png with the fast
// ones (compression level 1, no filtering). Fails fatally if a load or a
// save fails; call it under ASSERT_NO_FATAL_FAILURE.
inline void SaveAsTheWindow(const std::filesystem::path& dir, const std::string& cover, const std::string& watermark) {
    DibImage coverImage;
    DibImage watermarkImage;
    ASSERT_EQ(LoadDibFile((dir / cover).string(), coverImage), DibLoaded);
    ASSERT_EQ(LoadDibFile((dir / watermark).string(), watermarkImage), DibLoaded);
    EmbedWatermarkIntoCover(coverImage, watermarkImage);
    ASSERT_TRUE(SaveDib(SaveTarget{(dir / "window.png").string(), SaveFormat::Png}, coverImage).Ok());
    SaveOptions fast;
    fast.pngCompressionLevel = 1;
    fast.pngNoFilter = true;
    ASSERT_TRUE(SaveDib(SaveTarget{(dir / "window-fast.png").string(), SaveFormat::Png}, coverImage, fast).Ok());
}

}  // namespace clitest
