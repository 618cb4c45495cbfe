/* Compiles the public headers as C and records the layout the C compiler gives them. */
#include "layout_facts.h"

#define QV_LAYOUT_ENTRY(expr) (expr),
const size_t qv_c_layout_facts[] = {QV_LAYOUT_FACTS(QV_LAYOUT_ENTRY)};
const size_t qv_c_layout_fact_count = sizeof qv_c_layout_facts / sizeof qv_c_layout_facts[0];
