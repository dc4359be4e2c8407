// Resource ids of the updater: the progress dialog, its controls and the icon.
#ifndef APP_RESOURCE_H
#define APP_RESOURCE_H

#define IDD_UPDATE 101
#define IDI_APP 102

#define IDC_MESSAGE 1001
#define IDC_PROGRESS 1002
#define IDC_IMAGE 1003
#define IDC_VERSION 1004

#endif  // APP_RESOURCE_H
