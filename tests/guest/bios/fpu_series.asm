; Looks for a coprocessor the ways DOS programs do, then computes with it. Entered at 0000:7C00;
; records at 0:0500 and halts with interrupts off.
;   500h  status word after FNINIT; FNSTSW (0 with a coprocessor; the 5A5Ah put there without)
;   502h  control word after FNINIT; FNSTCW (037Fh)
;   504h  AX from FNSTSW AX after FNINIT and one push (TOP 7)
;   506h  the equipment word from INT 11h
;   508h  EDX of CPUID 1, or FFFFFFFFh when the ID flag does not toggle
;   510h  sum of 1/k^2 for k = 1..N (qword real), 518h sqrt(6 * sum) (qword real)
;   520h  e = sum of 1/k! for k = 0..17, times 10^15, as packed BCD (10 bytes, FBSTP)
;   530h  the integer k at which the harmonic sum first exceeds 5 (FIST, word)
;   532h  FIST of 2.5, 3.5 and -2.7 under rounding nearest, then -2.7 under chop (words)
        bits 16
        org  0x7c00
N       equ  1000

        cli
        xor  ax, ax
        mov  ds, ax
        mov  ss, ax
        mov  sp, 0x7000

        mov  word [0x500], 0x5a5a
        mov  word [0x502], 0x5a5a
        fninit
        fnstsw [0x500]
        fnstcw [0x502]
        fld1
        fnstsw ax
        mov  [0x504], ax
        fninit

        int  0x11
        mov  [0x506], ax

        mov  dword [0x508], 0xffffffff
        pushfd
        pop  eax
        mov  ecx, eax
        xor  eax, 0x200000
        push eax
        popfd
        pushfd
        pop  eax
        cmp  eax, ecx
        je   .no_cpuid
        mov  eax, 1
        cpuid
        mov  [0x508], edx
.no_cpuid:

        ; sum of 1/k^2, k from 1 to N, in that order
        fldz
        mov  word [k], 1
.square:
        fild word [k]
        fmul st0, st0
        fld1
        fdivrp st1, st0           ; 1 / k^2
        faddp st1, st0
        inc  word [k]
        cmp  word [k], N
        jbe  .square
        fst  qword [0x510]
        fmul dword [six]
        fsqrt
        fstp qword [0x518]

        ; e by its series: term = term / k
        fld1                      ; sum
        fld1                      ; term
        mov  word [k], 1
.factorial:
        fidiv word [k]
        fadd st1, st0
        inc  word [k]
        cmp  word [k], 17
        jbe  .factorial
        fstp st0
        fmul qword [ten15]
        frndint
        fbstp [0x520]

        ; harmonic sum until it passes 5
        fldz
        mov  word [k], 0
.harmonic:
        inc  word [k]
        fld1
        fidiv word [k]
        faddp st1, st0
        fcom dword [five]
        fnstsw ax
        sahf
        jbe  .harmonic            ; C0 is CF, C3 is ZF
        fstp st0
        fild word [k]
        fistp word [0x530]

        fld  dword [two_half]
        fist word [0x532]
        fadd dword [one]
        fistp word [0x534]
        fld  dword [minus27]
        fist word [0x536]
        fldcw [chop]
        fistp word [0x538]
        fninit

        cli
        hlt

k:        dw 0
six:      dd 6.0
five:     dd 5.0
one:      dd 1.0
two_half: dd 2.5
minus27:  dd -2.7
ten15:    dq 1.0e15
chop:     dw 0x0f7f
