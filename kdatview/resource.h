/* resource.h -- the numbers that kdatview.rc and main.cpp share. */
#ifndef KDATVIEW_RESOURCE_H
#define KDATVIEW_RESOURCE_H

/* Identifiers are plain macros because the resource compiler understands preprocessor defines but
   not C++ constants, and they are grouped in numeric ranges by kind. */
#define IDI_APP 1
#define IDR_MENU 100
#define IDR_KEYS 101

#define IDC_TREE 200
#define IDC_LIST 201
#define IDC_FILTER 202
#define IDC_FILTER_LABEL 203
#define IDC_STATUS 204
#define IDC_PROGRESS 205
#define IDC_PREVIEW 206
#define IDC_CANCEL 207
#define IDC_IMAGE 208

/* WM_COMMAND carries menu command and control identifiers alike in the low word of wParam, so
   these numbers must not overlap the 200s above. */
#define IDM_OPEN 300
#define IDM_REFRESH 301
#define IDM_EXIT 302
#define IDM_COPY_NAMES 310
#define IDM_SELECT_ALL 311
#define IDM_FILTER 312
#define IDM_EXTRACT_ALL 320
#define IDM_EXTRACT_SELECTION 321
#define IDM_TEST 322
#define IDM_DELETE 323
#define IDM_CANCEL 324
#define IDM_OPEN_ENTRY 325

#endif
