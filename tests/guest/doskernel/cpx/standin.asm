%include "doskernel/cpx/standin.inc"
