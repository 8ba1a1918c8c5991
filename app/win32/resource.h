// Identifiers of the resources of krt700-setup.exe (krt700_setup.rc).
#pragma once

#define IDR_MAINFRAME 128
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_DEVARORE_DIALOG 102
#define IDC_FAMILIES 1000
// The application title, the string the framework names the program by.
#define IDS_APP_TITLE 57344
