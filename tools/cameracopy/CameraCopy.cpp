// dotveil_camera_copy IN OUT [SEED [PRESET [BACKGROUND]]]: a phone's photo of
// a print of IN (see CameraModel.h), written as JPEG to OUT. PRESET is
// phone (default), flat, tilted or any; BACKGROUND a picture the print lies
// on instead of a table (the shot still chooses which). Prints the shot's
// parameters and where the picture's corners landed, as one JSON line.

#include <cstdio>
#include <string>

#include "image/Dib.h"
#include "image/ImageInput.h"
#include "image/RgbRaster.h"
#include "tools/cameracopy/CameraModel.h"

namespace {

bool Load(const char* path, camera::Rgb& out) {
    RgbImage image;
    if (!LoadImageFile(path, image, DibLoadLimits{}).Ok()) return false;
    out.width = image.width;
    out.height = image.height;
    const std::size_t bytes = 3 * static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    out.pixels.assign(image.pixels.get(), image.pixels.get() + bytes);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: dotveil_camera_copy IN OUT [SEED [phone|flat|tilted|any [BACKGROUND]]]\n");
        return 2;
    }
    const std::uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 1;
    const std::string presetName = argc > 4 ? argv[4] : "phone";
    camera::Preset preset = camera::Preset::Phone;
    if (presetName == "flat") preset = camera::Preset::FlatSharp;
    else if (presetName == "tilted") preset = camera::Preset::TiltedSharp;
    else if (presetName == "any") preset = camera::Preset::Any;
    else if (presetName != "phone") {
        std::fprintf(stderr, "dotveil_camera_copy: unknown preset %s\n", presetName.c_str());
        return 2;
    }
    camera::Rgb picture, background;
    if (!Load(argv[1], picture)) {
        std::fprintf(stderr, "dotveil_camera_copy: cannot read %s\n", argv[1]);
        return 1;
    }
    if (argc > 5 && !Load(argv[5], background)) {
        std::fprintf(stderr, "dotveil_camera_copy: cannot read %s\n", argv[5]);
        return 1;
    }
    const camera::Shot shot = camera::DrawShot(preset, picture.width, picture.height, seed);
    const camera::Rgb photo = camera::TakePhoto(picture, shot, argc > 5 ? &background : nullptr);
    if (!camera::WriteJpeg(argv[2], photo, shot.jpegQuality)) {
        std::fprintf(stderr, "dotveil_camera_copy: cannot write %s\n", argv[2]);
        return 1;
    }
    const std::vector<double> c = camera::PictureCorners(picture, shot);
    std::printf("{\"frame\": [%d, %d], \"density\": %.3f, \"tilt\": %.2f, \"roll\": %.2f, \"k1\": %.3f, "
                "\"defocus\": %.2f, \"motion\": %.2f, \"jpeg\": %d, \"corners\": [[%.1f, %.1f], [%.1f, %.1f], "
                "[%.1f, %.1f], [%.1f, %.1f]]}\n",
                shot.frameWidth, shot.frameHeight, shot.density, shot.tiltDegrees, shot.rollDegrees, shot.k1,
                shot.defocusRadius, shot.motionLength, shot.jpegQuality, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    return 0;
}
