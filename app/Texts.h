#pragma once

// Every text the window shows: captions, control labels, menu entries and
// messages. Qt's own texts (the file chooser, its overwrite question, the
// scroll bars' menu, "Cancel") come from Qt's Japanese translation.

#include "Version.h"
#include "res/resource.h"

#define DOTVEIL_TEXT_OF(number) #number
#define DOTVEIL_TEXT(number) DOTVEIL_TEXT_OF(number)

namespace texts {

// The main dialog.
inline constexpr const char* kMainCaption = "Dotveil";
inline constexpr const char* kQuit = "Quit";
inline constexpr const char* kCoverImage = "Cover Image";
inline constexpr const char* kWatermark = "Watermark";
inline constexpr const char* kEmbedding = "Embedding";
inline constexpr const char* kSaveAs = "Save As ...";
inline constexpr const char* kDetect = "Detect";

// The system menu; '&' marks the mnemonic.
inline constexpr const char* kMove = "移動(&M)";
inline constexpr const char* kClose = "閉じる(&C)\tAlt+F4";
inline constexpr const char* kAboutBoxEntry = "Dotveil の ば～じょん情報(&A)...";

// The about box.
inline constexpr const char* kAboutCaption = "Dotveilのば～じょん情報";
inline constexpr const char* kVersion =
    DOTVEIL_INTERNAL_NAME " Version " DOTVEIL_TEXT(DOTVEIL_VERSION_MAJOR) "." DOTVEIL_TEXT(DOTVEIL_VERSION_MINOR);
inline constexpr const char* kRightsNotice = "Copyright © 2026 The Dotveil developers";
inline constexpr const char* kOk = "OK";
inline constexpr const char* kHomePageUrl = "https://dotveil.github.io/";

// The choosers' filters, each a description and its pattern.
struct FileFilter {
    const char* description;
    const char* pattern;
};
inline constexpr FileFilter kOpenFilters[] = {{"Bitmap(*.BMP)", "*.BMP"}};
inline constexpr FileFilter kSaveFilters[] = {{"PNG(*.PNG)", "*.PNG"}, {"Bitmap(*.bmp)", "*.BMP"}};

// Message boxes.
inline constexpr const char* kCoverUnsupportedDepth =
    "8bitおよび24bit ビットマップ以外の画像へ透かしを埋め込むことはできません。";
inline constexpr const char* kWatermarkUnsupportedDepth =
    "8bitおよび24bit ビットマップ以外の画像を埋め込むことはできません。";
inline constexpr const char* kInvalidImage = "この画像は壊れているか、大きさが正しくないため読み込めません。";
inline constexpr const char* kReadFailed = "ファイルを読み込めませんでした。";
inline constexpr const char* kOutOfMemory = "メモリが足りません。";
inline constexpr const char* kSaveFailed = "ファイルを保存できませんでした。";
inline constexpr const char* kBrowserFailed = "ブラウザが起動できませんでした。";

// The progress window of a long save.
inline constexpr const char* kSaving = "保存しています…";

// The command line (dotveil --help), and starting without a display.
inline constexpr const char* kCommandLineDescription =
    "Hides one picture inside another by halftoning, and shows it again.";
inline constexpr const char* kNoDisplay =
    "dotveil: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
    "Run it from a desktop session, or under a virtual display: xvfb-run dotveil\n";

// The string table: the text of a string resource, empty for an id it does not hold.
inline const char* LoadString(unsigned id) { return id == IDS_ABOUTBOX ? kAboutBoxEntry : ""; }

}  // namespace texts
