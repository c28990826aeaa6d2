/*
 * Pairs address-book properties with their device counterparts and the rule for carrying each
 * value, and finds a pair from either side. The packet writer goes from address-book tag to row
 * and the packet reader from device tag to row, so one row serves both directions. Both searches
 * run from the top and return a pointer into the constant table: the row stays valid for the whole
 * run and callers free nothing.
 */
#include "ContactMap.h"

// The array takes its length from CONTACT_MAP_ROWS: a surplus row does not compile, but a missing
// one leaves a zeroed row at the end, so the constant must move with the table.
// CONTACT_MAP_DELETED_ROWS counts from the top, so a new row's place decides whether it is among
// them.
const CONTACTMAPROW g_ContactMap[CONTACT_MAP_ROWS] = {
    {PR_NICKNAME_A, PIMPR_NICKNAME, ContactRule::Text},
    {PR_WEDDING_ANNIVERSARY, PIMPR_ANNIVERSARY, ContactRule::FileTime},
    {PR_BIRTHDAY, PIMPR_BIRTHDAY, ContactRule::FileTime},
    {PR_COMMENT_A, PIMPR_BODY_TEXT, ContactRule::Text},
    {PR_WAB_BUSINESS2_TELEPHONE_NUMBER_A, PIMPR_BUSINESS2_TELEPHONE_NUMBER, ContactRule::Text},
    {PR_LOCALITY_A, PIMPR_BUSINESS_ADDRESS_CITY, ContactRule::Text},
    {PR_COUNTRY_A, PIMPR_BUSINESS_ADDRESS_COUNTRY, ContactRule::Text},
    {PR_POSTAL_CODE_A, PIMPR_BUSINESS_ADDRESS_POSTAL_CODE, ContactRule::Text},
    {PR_STATE_OR_PROVINCE_A, PIMPR_BUSINESS_ADDRESS_STATE, ContactRule::Text},
    {PR_STREET_ADDRESS_A, PIMPR_BUSINESS_ADDRESS_STREET, ContactRule::Text},
    {PR_BUSINESS_FAX_NUMBER_A, PIMPR_BUSINESS_FAX_NUMBER, ContactRule::Text},
    {PR_BUSINESS_TELEPHONE_NUMBER_A, PIMPR_BUSINESS_TELEPHONE_NUMBER, ContactRule::Text},
    {PR_CHILDRENS_NAMES_A, PIMPR_CHILDREN, ContactRule::Texts},
    {PR_COMPANY_NAME_A, PIMPR_COMPANY_NAME, ContactRule::Text},
    {PR_DEPARTMENT_NAME_A, PIMPR_DEPARTMENT, ContactRule::Text},
    {PR_EMAIL_ADDRESS_A, PIMPR_EMAIL1_ADDRESS, ContactRule::Email},
    {PR_DISPLAY_NAME_A, PIMPR_FILEAS, ContactRule::FileAs},
    {PR_GIVEN_NAME_A, PIMPR_FIRST_NAME, ContactRule::NamePart},
    {PR_HOME_ADDRESS_CITY_A, PIMPR_HOME_ADDRESS_CITY, ContactRule::Text},
    {PR_HOME_ADDRESS_COUNTRY_A, PIMPR_HOME_ADDRESS_COUNTRY, ContactRule::Text},
    {PR_HOME_ADDRESS_POSTAL_CODE_A, PIMPR_HOME_ADDRESS_POSTAL_CODE, ContactRule::Text},
    {PR_HOME_ADDRESS_STATE_OR_PROVINCE_A, PIMPR_HOME_ADDRESS_STATE, ContactRule::Text},
    {PR_HOME_ADDRESS_STREET_A, PIMPR_HOME_ADDRESS_STREET, ContactRule::Text},
    {PR_HOME_FAX_NUMBER_A, PIMPR_HOME_FAX_NUMBER, ContactRule::Text},
    {PR_HOME_TELEPHONE_NUMBER_A, PIMPR_HOME_TELEPHONE_NUMBER, ContactRule::Text},
    {PR_TITLE_A, PIMPR_JOB_TITLE, ContactRule::Text},
    {PR_SURNAME_A, PIMPR_LAST_NAME, ContactRule::NamePart},
    {PR_MIDDLE_NAME_A, PIMPR_MIDDLE_NAME, ContactRule::NamePart},
    {PR_MOBILE_TELEPHONE_NUMBER_A, PIMPR_MOBILE_TELEPHONE_NUMBER, ContactRule::Text},
    {PR_OFFICE_LOCATION_A, PIMPR_OFFICE_LOCATION, ContactRule::Text},
    {PR_PAGER_TELEPHONE_NUMBER_A, PIMPR_PAGER_NUMBER, ContactRule::Text},
    {PR_SPOUSE_NAME_A, PIMPR_SPOUSE, ContactRule::Text},
    {PR_DISPLAY_NAME_PREFIX_A, PIMPR_TITLE, ContactRule::Text},
    {PR_PERSONAL_HOME_PAGE_A, PIMPR_WEB_PAGE, ContactRule::Text},
    {PR_CONTACT_DEFAULT_ADDRESS_INDEX, 0, ContactRule::EmailIndex},
    {PR_CONTACT_EMAIL_ADDRESSES_A, 0, ContactRule::EmailList},
    {PR_WAB_PICTURE_PATH_A, 0, ContactRule::Picture},
    {PR_WAB_PICTURE_MIME_A, 0, ContactRule::Picture},
    {PR_ICON, 0, ContactRule::Picture},
};

// The exact tag includes the type. A value handed out as PT_ERROR keeps its property id but not
// its type, so it finds no row here; the writer matches those by PROP_ID instead.
const CONTACTMAPROW* FindContactRowByWabTag(ULONG ulTag) {
    for (const CONTACTMAPROW& row : g_ContactMap)
        if (row.ulWabTag == ulTag) return &row;
    return nullptr;
}

const CONTACTMAPROW* FindContactRowByDeviceTag(DWORD dwTag) {
    // Without this test, 0 would find the row of PR_CONTACT_DEFAULT_ADDRESS_INDEX, the first of
    // the five rows that have no device tag.
    if (dwTag == 0) return nullptr;
    for (const CONTACTMAPROW& row : g_ContactMap)
        if (row.dwDeviceTag == dwTag) return &row;
    return nullptr;
}
