#pragma once

// File choosers. The filter is "description|pattern|...|" ended by one more
// "|"; patterns match case-insensitively. A save chooser appends the default
// extension to a name typed without one and, with OFN_OVERWRITEPROMPT, asks
// before an existing file is replaced.

#include <string>
#include <vector>

#include "platform/qt/Wnd.h"

struct FileFilter {
    std::string description;
    std::string pattern;  // e.g. "*.BMP"; several separated by ';'
};

// "Bitmap(*.BMP)|*.BMP||" -> {{"Bitmap(*.BMP)", "*.BMP"}}
std::vector<FileFilter> ParseFileFilter(const std::string& filter);
// Case-insensitive wildcard match of one file name against one or more patterns.
bool FileNameMatches(const std::string& fileName, const std::string& patterns);

class CFileDialog {
public:
    CFileDialog(BOOL openFileDialog, const char* defaultExt = nullptr, const char* fileName = nullptr,
                DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, const char* filter = nullptr,
                CWnd* parent = nullptr);

    INT_PTR DoModal();  // IDOK or IDCANCEL
    std::string GetPathName() const { return m_path; }  // UTF-8
    std::string GetFileExt() const;  // without the dot, empty when none

    bool IsOpen() const { return m_open; }
    const std::string& DefaultExt() const { return m_defaultExt; }
    const std::string& InitialFileName() const { return m_fileName; }
    DWORD Flags() const { return m_flags; }
    const std::string& Filter() const { return m_filter; }

private:
    bool m_open;
    std::string m_defaultExt;
    std::string m_fileName;
    DWORD m_flags;
    std::string m_filter;
    CWnd* m_parent;
    std::string m_path;
};
