/*
 * Vendor-defined PKCS#11 values of the Quorivant tokens: object classes, attributes, key types,
 * mechanisms and return values beyond PKCS#11 v2.20.
 *
 * Include pkcs11.h rather than this file.
 */
#ifndef QV_PKCS11QV_H
#define QV_PKCS11QV_H

/* ------------------------------------------------------------------------------------------------------
 * Object classes and attributes
 * ---------------------------------------------------------------------------------------------------- */

/* An SKF container: the vendor class bit with the letters "CTN". Its CKA_VALUE lists six u32 member ids. */
#define CKO_CONTAINER        0x8043544Eu

/* Name of the container an object belongs to (the container's own name on a container object). */
#define CKA_CONTAINER_NAME   0x804B5256u
/* One byte: the token key file that holds an asymmetric key; 0xFF for none. */
#define CKA_KEY_INDEX        0x804B5257u
#define QV_KEY_INDEX_NONE    0xFFu

/* ------------------------------------------------------------------------------------------------------
 * Key types
 * ---------------------------------------------------------------------------------------------------- */

#define CKK_SSF33            0x80000021u
#define CKK_SCB2             0x80000028u
#define CKK_SMS4             0x80000032u
/* The SM1 family under its second key-type value; the secret-key factory treats it as CKK_SCB2. */
#define CKK_SM1              0x80000100u
#define CKK_SM2              0x80000200u

/* ------------------------------------------------------------------------------------------------------
 * Mechanisms
 * ---------------------------------------------------------------------------------------------------- */

/* Block ciphers run on the token; within a family the order is CBC, ECB, CBC padded, ECB padded. */
#define CKM_SSF33_KEY_GEN    0x80000021u
#define CKM_SSF33_CBC        0x80000023u
#define CKM_SSF33_ECB        0x80000024u
#define CKM_SSF33_CBC_PAD    0x80000025u
#define CKM_SSF33_ECB_PAD    0x80000026u

#define CKM_SCB2_KEY_GEN     0x80000029u
#define CKM_SCB2_CBC         0x8000002Au
#define CKM_SCB2_ECB         0x8000002Bu
#define CKM_SCB2_CBC_PAD     0x8000002Cu
#define CKM_SCB2_ECB_PAD     0x8000002Du

#define CKM_SMS4_KEY_GEN     0x80000033u
#define CKM_SMS4_CBC         0x80000034u
#define CKM_SMS4_ECB         0x80000035u
#define CKM_SMS4_CBC_PAD     0x80000036u
#define CKM_SMS4_ECB_PAD     0x80000037u

/* SM2: key pairs generated on the token, signatures, verification, encryption and decryption. */
#define CKM_SM2_KEY_PAIR_GEN 0x80000201u
#define CKM_SM2_SIGN         0x80000202u
#define CKM_SM2_VERIFY       0x80000203u
#define CKM_SM2_ENCRYPT      0x80000204u
#define CKM_SM2_DECRYPT      0x80000205u

/* ECB with PKCS#5 padding, under values outside the vendor range that applications of these tokens use. */
#define CKM_DES_ECB_PAD      0x00000126u
#define CKM_DES3_ECB_PAD     0x00000801u
#define CKM_AES_ECB_PAD      0x00000901u

/* ------------------------------------------------------------------------------------------------------
 * Return values of the fingerprint operations
 * ---------------------------------------------------------------------------------------------------- */

/* No fingerprint verdict yet (no finger read so far): ask again. */
#define CKR_FINGER_PENDING         0x00004953u
/* The token refused an enrolment step. */
#define CKR_FINGER_ENROLL_REFUSED  0x8054514Eu
/* The token refused to delete a fingerprint. */
#define CKR_FINGER_DELETE_REFUSED  0x8054514Fu

#endif /* QV_PKCS11QV_H */
