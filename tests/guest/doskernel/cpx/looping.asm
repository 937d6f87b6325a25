%define LOOP
%include "doskernel/cpx/standin.inc"
