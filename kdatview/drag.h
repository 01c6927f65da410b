/* drag.h -- entries dragged out of the window to Explorer, or to any
 * program that takes dropped files: OLE's drag and drop with a data object
 * that offers the files as a drop list (CF_HDROP) before they exist.  They
 * are made when the target first asks for them, which for a drop on a
 * folder is the drop itself; nothing is made for a drag that is
 * cancelled or dropped where no files are taken.
 */
#ifndef KDATVIEW_DRAG_H
#define KDATVIEW_DRAG_H

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

/* Makes the files and gives their full paths, or none where they cannot
 * be made (it says why itself, once the drag is over). */
using MakeFiles = std::function<std::vector<std::string>()>;

/* Runs the drag until the drop or its end (OLE's DoDragDrop, on the
 * calling thread, which must have called OleInitialize): the files are
 * offered for copying.  Returns the effect the target chose:
 * DROPEFFECT_NONE where the drag was cancelled or refused. */
DWORD DragFilesOut(const MakeFiles &make);

/* The drop list of the paths (a DROPFILES record, then each path and a
 * NUL, then a NUL), in a new block of global memory, as CF_HDROP holds
 * it; NULL when there is no memory. */
HGLOBAL DropList(const std::vector<std::string> &paths);

#endif
