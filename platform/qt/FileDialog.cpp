/*
 * Asks the user for a file name, through Qt's chooser or a handler installed in its place, and
 * keeps the chosen path. ParseFileFilter splits the bar-separated filter string into pairs, from
 * which ConfigureQtFileChooser makes the labels that Qt shows. The same pairs decide which filter
 * is preselected when the initial name is a wildcard. DoModal changes the stored path only when a
 * name was chosen, and GetFileExt reads from that path.
 */
#include "platform/qt/FileDialog.h"

#include <QApplication>
#include <QFileDialog>
#include <cctype>

#include "image/File.h"
#include "platform/qt/FileChooser_p.h"
#include "platform/qt/Seams.h"
#include "platform/qt/WinApp.h"
#include "res/resource.h"

namespace {

std::string Lower(std::string s) {
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces only, not tabs; a blank string gives an empty one.
std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// '*' any run, '?' one character; both already lower-cased.
bool WildcardMatch(const char* name, const char* pattern) {
    if (*pattern == '\0') return *name == '\0';
    if (*pattern == '*') {
        // Tries the rest of the pattern at each position of the name, the end included, so '*' can
        // also stand for nothing. For "a.bmp" and "*.bmp" the second try, at ".bmp", succeeds.
        for (const char* n = name;; ++n) {
            if (WildcardMatch(n, pattern + 1)) return true;
            if (*n == '\0') return false;
        }
    }
    if (*name == '\0') return false;
    if (*pattern != '?' && *pattern != *name) return false;
    return WildcardMatch(name + 1, pattern + 1);
}

bool HasWildcard(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// The text Qt shows and parses: the description, with the patterns in
// parentheses unless the description already ends with them.
QString QtFilterLabel(const FileFilter& filter) {
    const std::string tail = "(" + Lower(filter.pattern) + ")";
    const std::string description = Lower(filter.description);
    // Both sides are lower-cased, so "Bitmaps (*.BMP)" counts as already listing "*.bmp" and is
    // returned as written.
    if (description.size() >= tail.size() && description.compare(description.size() - tail.size(), tail.size(), tail) == 0)
        return QString::fromStdString(filter.description);
    // Qt separates patterns by spaces, not semicolons: "Bitmaps" with "*.bmp;*.dib" becomes
    // "Bitmaps (*.bmp *.dib)".
    std::string patterns = filter.pattern;
    for (char& c : patterns)
        if (c == ';') c = ' ';
    return QString::fromStdString(filter.description + " (" + patterns + ")");
}

}  // namespace

std::vector<FileFilter> ParseFileFilter(const std::string& filter) {
    std::vector<FileFilter> result;
    std::vector<std::string> parts;
    std::string part;
    for (char c : filter) {
        if (c == '|') {
            // A part is stored only when its bar arrives, so text after the last bar is dropped.
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // Takes the parts in twos and ignores an odd one at the end: "Bitmaps|*.bmp||" splits into
    // three parts and gives one pair.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].empty() && parts[i + 1].empty()) break;  // the closing "|"
        result.push_back({parts[i], parts[i + 1]});
    }
    return result;
}

// True when one of the semicolon-separated patterns fits, regardless of case. Spaces around a
// pattern are ignored and blank patterns skipped, so an empty list matches nothing.
bool FileNameMatches(const std::string& fileName, const std::string& patterns) {
    const std::string name = Lower(fileName);
    std::size_t start = 0;
    while (start <= patterns.size()) {
        std::size_t end = patterns.find(';', start);
        if (end == std::string::npos) end = patterns.size();
        const std::string pattern = Lower(Trim(patterns.substr(start, end - start)));
        if (!pattern.empty() && WildcardMatch(name.c_str(), pattern.c_str())) return true;
        start = end + 1;
    }
    return false;
}

void ConfigureQtFileChooser(QFileDialog& chooser, const CFileDialog& request) {
    // Set first, since Qt wants this option in place before other properties of the dialog are
    // changed.
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setAcceptMode(request.IsOpen() ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    chooser.setFileMode(request.IsOpen() ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // Patterns such as "*.BMP" must also find "photo.bmp".
    chooser.setFilter(chooser.filter() & ~QDir::CaseSensitive);
    // Qt asks before overwriting by default, so the question is switched off when a save request
    // lacks the flag.
    if (!request.IsOpen() && !(request.Flags() & OFN_OVERWRITEPROMPT))
        chooser.setOption(QFileDialog::DontConfirmOverwrite);
    if (!request.DefaultExt().empty()) chooser.setDefaultSuffix(QString::fromStdString(request.DefaultExt()));

    const std::vector<FileFilter> filters = ParseFileFilter(request.Filter());
    QStringList labels;
    for (const FileFilter& filter : filters) labels << QtFilterLabel(filter);
    if (!labels.isEmpty()) chooser.setNameFilters(labels);

    const std::string& initial = request.InitialFileName();
    if (HasWildcard(initial)) {
        // A pattern, not a name: it picks the filter that shows such files.
        for (std::size_t i = 0; i < filters.size(); ++i) {
            // Takes the first filter with the same pattern list, or one that accepts the wildcard
            // text as if it were a name: "*.bmp" fits "*.bmp;*.dib". An earlier "*.*" would win,
            // as it fits too. labels and filters share their indexes.
            if (Lower(filters[i].pattern) == Lower(initial) || FileNameMatches(initial, filters[i].pattern)) {
                chooser.selectNameFilter(labels[static_cast<int>(i)]);
                break;
            }
        }
    } else if (!initial.empty()) {
        chooser.selectFile(QString::fromStdString(initial));
    }
}

// Null strings are taken as empty. The chooser itself is made in DoModal.
CFileDialog::CFileDialog(BOOL openFileDialog, const char* defaultExt, const char* fileName, DWORD flags,
                         const char* filter, CWnd* parent)
    : m_open(openFileDialog != FALSE),
      m_defaultExt(defaultExt ? defaultExt : ""),
      m_fileName(fileName ? fileName : ""),
      m_flags(flags),
      m_filter(filter ? filter : ""),
      m_parent(parent) {}

INT_PTR CFileDialog::DoModal() {
    std::optional<std::string> chosen;
    if (const auto& handler = seams::FileChooser()) {
        chosen = handler(seams::FileChooserRequest{m_open, m_defaultExt, m_fileName, m_flags, m_filter});
    } else {
        // Without a parent the chooser belongs to the modal dialog now active, if there is one.
        QWidget* parent = m_parent ? m_parent->GetSafeHwnd() : QApplication::activeModalWidget();
        QFileDialog chooser(parent);
        ConfigureQtFileChooser(chooser, *this);
        if (chooser.exec() == QDialog::Accepted && !chooser.selectedFiles().isEmpty())
            chosen = chooser.selectedFiles().constFirst().toStdString();
    }
    // An empty name counts as cancelling, and the path of an earlier successful call stays in
    // place.
    if (!chosen || chosen->empty()) return IDCANCEL;
    // A save result "photo" with default extension "bmp" ends up as "photo.bmp"; an open result is
    // kept as chosen.
    m_path = *chosen;
    // A save chooser completes a name typed without an extension.
    if (!m_open && !m_defaultExt.empty() && FileExtOf(m_path).empty()) m_path += "." + m_defaultExt;
    return IDOK;
}

std::string CFileDialog::GetFileExt() const { return FileExtOf(m_path); }
