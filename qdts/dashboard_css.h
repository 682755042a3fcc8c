// The dashboard's one style sheet (served as /static/dashboard.css): the
// pages carry no style of their own, as the dashboard's content policy allows
// styles from its own address only.
#pragma once

namespace qdts {

const char* DashboardCss();

}  // namespace qdts
