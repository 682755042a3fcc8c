// The Windows directory lister: FindFirstFileW, FindNextFileW and FindClose.
// Names are carried as 8-bit text, one byte per wide character (the low
// byte): the station's files have ASCII names.
#include <windows.h>

#include <string>

#include "platform/dir_lister.h"

namespace qdt {

namespace {

struct Win32Listing : DirListing {
    HANDLE find = INVALID_HANDLE_VALUE;
};

void ToEntry(const WIN32_FIND_DATAW& found, DirEntry* entry) {
    char name[kDirEntryNameSize];
    size_t length = 0;
    while (length + 1 < sizeof name && found.cFileName[length] != L'\0') {
        name[length] = static_cast<char>(found.cFileName[length] & 0xFF);
        ++length;
    }
    name[length] = '\0';
    SetDirEntryName(entry, name);
    entry->isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class Win32Lister : public DirLister {
  public:
    int32_t FindFirst(const char* query, DirEntry* entry, DirListing** listing) override {
        *listing = nullptr;
        std::wstring wide;
        for (const char* p = query; *p != '\0'; ++p) {
            wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
        }
        WIN32_FIND_DATAW found;
        const HANDLE find = FindFirstFileW(wide.c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) {
            // An empty match of a directory that exists is the end of the listing.
            return GetLastError() == ERROR_FILE_NOT_FOUND ? kDirNoMoreFiles : kDirError;
        }
        Win32Listing* open = new Win32Listing;
        open->find = find;
        ToEntry(found, entry);
        *listing = open;
        return kDirEntry;
    }

    int32_t FindNext(DirListing* listing, DirEntry* entry) override {
        Win32Listing* open = static_cast<Win32Listing*>(listing);
        WIN32_FIND_DATAW found;
        if (!FindNextFileW(open->find, &found)) {
            return GetLastError() == ERROR_NO_MORE_FILES ? kDirNoMoreFiles : kDirError;
        }
        ToEntry(found, entry);
        return kDirEntry;
    }

    void FindClose(DirListing* listing) override {
        Win32Listing* open = static_cast<Win32Listing*>(listing);
        if (open == nullptr) return;
        if (open->find != INVALID_HANDLE_VALUE) ::FindClose(open->find);
        delete open;
    }
};

}  // namespace

DirLister* SystemDirLister() {
    static Win32Lister lister;
    return &lister;
}

}  // namespace qdt
