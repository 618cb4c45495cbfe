// Every object class, for the code that builds objects of any class (the slot's factories).
#pragma once

#include "object/obj_aes.h"
#include "object/obj_cert.h"
#include "object/obj_container.h"
#include "object/obj_data.h"
#include "object/obj_des.h"
#include "object/obj_keybase.h"
#include "object/obj_rc.h"
#include "object/obj_rsa.h"
#include "object/obj_sm2.h"
#include "object/obj_sms4.h"
#include "object/obj_ssf33.h"
