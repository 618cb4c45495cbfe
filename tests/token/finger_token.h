// The in-process model token of the command tests, plugged with the fingerprint sensor (or without it), with
// the driver's sensor flag set as the device probe would set it.
#ifndef QV_TESTS_TOKEN_FINGER_TOKEN_H
#define QV_TESTS_TOKEN_FINGER_TOKEN_H

#include "model/finger_model.h"
#include "test_support/model_token.h"

namespace fingertest {

using cmdtest::FromHex;
using cmdtest::ToHex;

inline vtoken::model::TokenState Image(bool sensor) {
    vtoken::model::TokenState s = vtoken::model::SampleImage();
    s.fingerprintSensor = sensor;
    return s;
}

class FingerToken : public cmdtest::ModelToken {
public:
    explicit FingerToken(bool sensor = true) : ModelToken(Image(sensor)) { m_fingerSensor = sensor ? 1 : 0; }
    // The next exchange probes the device again (and pauses a second).
    void Reprobe() { m_probeDone = 0; }
    bool ProbeDone() const { return m_probeDone != 0; }
    uint64_t SessionKeyWord() const { return m_fingerWord; }

    vtoken::model::TokenState& State() { return model.State(); }
};

}  // namespace fingertest

#endif  // QV_TESTS_TOKEN_FINGER_TOKEN_H
