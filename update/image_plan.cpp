// The image plan: which file goes where in the flash, under which session tag.
#include "update/update.h"

#include "nand/nand.h"

const UPDATE_IMAGE_PLAN g_ImagePlan[6] = {
    {IMG_FLASHREADER, L"flashreader.nb0", L"flashreader.nb0", 0, 0, 0, 0},
    {IMG_WINCE0, L"wince0.nb0", L"wince0.nb0", TAG_WCE0, 0x4000, 0, 0x100000},
    {IMG_WINCE1, L"wince1.nb0", L"wince1.nb0", TAG_WCE1, NAND_NO_ADDRESS, TAG_WCE0, 0x100000},
    {IMG_EBOOT, L"eboot.nb0", L"eboot.nb0", TAG_WCE1, NAND_NO_ADDRESS, TAG_WCE0, 0x3F80000},
    {IMG_ROOTAPP0, L"Zarnith_256M_0_t.mi", L"Zarnith_128M_0_t.mi", TAG_WCE2, NAND_NO_ADDRESS, TAG_WCE1, 0},
    {IMG_ROOTAPP1, L"Zarnith_256M_1_t.mi", L"Zarnith_128M_1_t.mi", TAG_WCE3, NAND_NO_ADDRESS, TAG_WCE2, 0},
};
