#pragma once

// Every text the main dialog shows in a message box.

namespace messages {

inline constexpr const char* kCoverUnsupportedDepth =
    "8bitおよび24bit ビットマップ以外の画像へ透かしを埋め込むことはできません。";
inline constexpr const char* kWatermarkUnsupportedDepth =
    "8bitおよび24bit ビットマップ以外の画像を埋め込むことはできません。";
inline constexpr const char* kInvalidImage = "この画像は壊れているか、大きさが正しくないため読み込めません。";
inline constexpr const char* kReadFailed = "ファイルを読み込めませんでした。";
inline constexpr const char* kOutOfMemory = "メモリが足りません。";
inline constexpr const char* kSaveFailed = "ファイルを保存できませんでした。";

}  // namespace messages
