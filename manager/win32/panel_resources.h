// The numbers of the manager dialog's resources and controls, shared by the
// resource script (trovapanel.rc) and the window procedure. Plain macros, so
// that the resource compiler reads them too.
#pragma once

// Labels and frames that the program never addresses.
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#define IDD_TROVAPANEL 102
#define IDI_TROVAPANEL 128

#define IDC_AD_HOST 1000
#define IDC_AD_USER 1001
#define IDC_AD_PASSWORD 1002
#define IDC_SHOW_AD_PASSWORD 1003
#define IDC_APPLY_AD 1004
#define IDC_HSM_HOST 1005
#define IDC_HSM_USER 1006
#define IDC_HSM_PASSWORD 1007
#define IDC_APPLY_HSM 1008
#define IDC_POLICY_LIST 1009
#define IDC_STORED_GROUP 1010
#define IDC_APPLY_GROUP 1013
#define IDC_SHOW_HSM_PASSWORD 1014
#define IDC_CLOSE 1015
#define IDC_SERVICE 1016
#define IDC_SERVICE_STATUS 1017
#define IDC_GROUP_LIST 1018
#define IDC_OPEN_LOG 1019
