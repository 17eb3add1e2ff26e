#pragma once
// Extracting archives that come from outside the program (the guest images of the product tree, update payloads):
// tar in any compression libarchive reads, written below one folder and nowhere else.

#include <string>

// Extracts every entry of the archive below folder, which the caller has made and which holds nothing yet (so the
// only links below it are those the archive makes). Entries keep their permission bits and times, never an owner;
// the folder's own entry ("./") is passed over. Refused, and nothing after it extracted:
//   - a path that is absolute, empty or holds a ".." component;
//   - a symbolic link whose target is absolute or leads out of the folder, or would make a link made before lead
//     out (targets are resolved through the links the archive made, as the kernel would resolve them);
//   - a hard link to anything outside the folder;
//   - a device, a FIFO or a socket, and set-user-id or set-group-id bits.
// False with the reason in error; what was extracted before stays, and the caller discards the folder.
bool ArchiveExtract(const std::string& archive, const std::string& folder, std::string* error);
