#!/usr/bin/env python3
"""Turns the command table (PgaCommands.table) into the code that speaks the protocol.

    GeneratePgaCommands.py TABLE host OUTDIR          command list, backend declarations, decoders
    GeneratePgaCommands.py TABLE recording FILE RECORDER
                                                      a backend that records each call through the recorder whose
                                                      header is RECORDER (the include path its users give)
    GeneratePgaCommands.py TABLE client FILE HEADER NAMES ENCODING
                                                      guest-side encoders and entry points over the packet writer
                                                      declared in ENCODING; NAMES (comma-separated) are entry points
                                                      the client writes by hand
    GeneratePgaCommands.py TABLE headercheck FILE     backend prototypes compared with the GLES and EGL headers
"""

import os
import re
import sys

# Scalar C types: (wire letter, C type read from the cursor, trace format, trace cast).
SCALARS = {
    'GLenum': ('u', 'U32', '0x%08x', 'unsigned'),
    'GLbitfield': ('u', 'U32', '0x%08x', 'unsigned'),
    'GLuint': ('u', 'U32', '%u', 'unsigned'),
    'GLint': ('u', 'I32', '%d', 'int'),
    'GLsizei': ('u', 'I32', '%d', 'int'),
    'GLfixed': ('u', 'I32', '%d', 'int'),
    'GLclampx': ('u', 'I32', '%d', 'int'),
    'GLintptr': ('u', 'I32', '%u', 'unsigned'),
    'GLsizeiptr': ('u', 'I32', '%u', 'unsigned'),
    'GLfloat': ('f', 'F32', '%f', 'double'),
    'GLclampf': ('f', 'F32', '%f', 'double'),
    'GLboolean': ('b', 'U8', '%d', 'int'),
    'GLubyte': ('b', 'U8', '0x%02x', 'unsigned'),
    'GLshort': ('s', 'I16', '%d', 'int'),
    'EGLint': ('u', 'I32', '%d', 'int'),
    'EGLenum': ('u', 'U32', '0x%x', 'unsigned'),
    'EGLBoolean': ('u', 'U32', '%u', 'unsigned'),
    'int': ('u', 'I32', '%d', 'int'),
}
HANDLES = {'EGLDisplay': 'Display', 'EGLSurface': 'Surface', 'EGLContext': 'Context'}
RAW = {'EGLConfig', 'EGLClientBuffer', 'EGLNativeDisplayType', 'EGLNativePixmapType'}
WIRE_LETTER = {'in': 'i', 'in0': 'z', 'str': 't', 'source': 'n', 'ignored': 'g', 'data': 'd', 'indices': 'x',
               'out': 'o', 'opt': 'p', 'var': 'v', 'configs': 'c', 'attribs': 'a', 'procname': 'q'}
TRACE_PREFIX = {'gl': 'gl: ', 'gl2': 'gl2: ', 'egl': 'egl: ', 'ctl': 'CTL: '}
FAMILY_ENUM = {'-': 'None', 'gl': 'Gl', 'gl2': 'Gl2', 'egl': 'Egl', 'ctl': 'Ctl'}


class Arg:
    def __init__(self, text):
        match = re.match(r'^(.*?)\s*\[(.*)\]$', text)
        self.ann = None
        if match:
            text, self.ann = match.group(1), match.group(2)
        match = re.match(r'^(.*?)\s*(\w+)$', text)
        self.ctype, self.name = match.group(1).strip(), match.group(2)
        self.rule, self.need = None, None
        if self.ann:
            self.rule, _, self.need = self.ann.partition(':')
            if self.rule not in WIRE_LETTER:
                raise SystemExit(f'unknown pointer form {self.ann}')

    @property
    def letter(self):
        if self.rule:
            return WIRE_LETTER[self.rule]
        if self.ctype in HANDLES:
            return 'h'
        if self.ctype in RAW:
            return 'r'
        return SCALARS[self.ctype][0]

    @property
    def pointee(self):
        """Element type of a pointer argument, for alignment."""
        base = self.ctype.replace('const', '').replace('*', '').strip()
        return 'char' if base in ('void', 'GLvoid', 'GLchar', 'GLubyte', 'GLboolean', 'char') else base


class Command:
    def __init__(self, opcode, family, text):
        self.opcode, self.family = opcode, family
        self.options = {}
        if family == '-':
            self.name, self.ret, self.args = text, None, []
            return
        text, _, options = text.partition(' ; ')
        for option in options.split():
            key, _, value = option.partition('=')
            self.options[key] = value or True
        match = re.match(r'^(.*?)\s*\b(\w+)\((.*)\)$', text)
        self.ret, self.name = match.group(1).strip(), match.group(2)
        self.args = [Arg(a.strip()) for a in split_args(match.group(3))]

    @property
    def decoded(self):
        return self.family != '-'

    @property
    def host_call(self):
        if 'call' in self.options:
            return self.options['call']
        return self.name if self.family == 'ctl' else 'pga_' + self.name

    @property
    def wire(self):
        return ''.join(a.letter for a in self.args)

    @property
    def result_bytes(self):
        if self.ret in (None, 'void') or 'noreply' in self.options or 'notimpl' in self.options:
            return 0
        if 'string' in self.options:
            return -1
        return 1 if self.ret == 'GLboolean' else 4

    @property
    def result_letter(self):
        size = self.result_bytes
        if size == 0:
            return '0'
        if size == -1:
            return 't'
        if self.ret in HANDLES:
            return HANDLES[self.ret][0]
        if self.ret.startswith('__egl'):
            return 'P'
        return 'b' if size == 1 else 'u'

    def backend_params(self):
        params = []
        for a in self.args:
            if a.rule == 'data':
                params.append('GLsizei bytes')
            params.append(f'{a.ctype} {a.name}')
        return ', '.join(params) if params else 'void'


def split_args(text):
    """Arguments at the top level: commas inside brackets and parentheses belong to a size rule."""
    args, depth, current = [], 0, ''
    for ch in text:
        if ch in '[(':
            depth += 1
        elif ch in '])':
            depth -= 1
        if ch == ',' and depth == 0:
            args.append(current.strip())
            current = ''
        else:
            current += ch
    if current.strip():
        args.append(current.strip())
    return args


def load(path):
    commands = []
    for line in open(path):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        opcode, family, rest = line.split(None, 2)
        commands.append(Command(int(opcode), family, rest))
    return commands


def backend_family(c):
    if c.family in ('gl', 'gl2'):
        return 'Gles'
    if c.family == 'ctl' or 'call' in c.options:
        return 'Ctl'
    return 'Egl'


def write(path, text):
    # Rewritten only when changed, so that a regeneration does not rebuild what depends on it.
    if os.path.exists(path) and open(path).read() == text:
        return
    with open(path, 'w') as f:
        f.write(text)


HEADER = '// Generated by GeneratePgaCommands.py from PgaCommands.table: edit the table, not this file.\n'


# ---------------------------------------------------------------------------------------------------------- host

def gen_command_list(commands):
    out = [HEADER, '#include "Opengl/Common/PgaCommandList.h"\n', '#include <algorithm>\n',
           'const PgaCommandInfo kPgaCommands[] = {']
    for c in commands:
        out.append(f'    {{{c.opcode}, "{c.name}", PgaFamily::{FAMILY_ENUM[c.family]}, "{c.wire}", '
                   f'{c.result_bytes}, \'{c.result_letter}\', "{c.host_call if c.decoded else ""}"}},')
    out.append('};')
    out.append('const size_t kPgaCommandCount = sizeof(kPgaCommands) / sizeof(kPgaCommands[0]);\n')
    out.append('const PgaCommandInfo* PgaFindCommand(uint32_t opcode) {')
    out.append('    const PgaCommandInfo* end = kPgaCommands + kPgaCommandCount;')
    out.append('    const PgaCommandInfo* found = std::lower_bound(kPgaCommands, end, opcode,')
    out.append('        [](const PgaCommandInfo& info, uint32_t value) { return info.opcode < value; });')
    out.append('    return found != end && found->opcode == opcode ? found : nullptr;')
    out.append('}')
    return '\n'.join(out) + '\n'


def gen_backend_decls(commands, family):
    out = [HEADER]
    for c in commands:
        if c.decoded and backend_family(c) == family:
            out.append(f'{c.ret} {c.host_call}({c.backend_params()});')
    return '\n'.join(out) + '\n'


def trace_lines(c, values):
    """The before and after trace lines of a command: (format, arguments) pairs."""
    prefix = TRACE_PREFIX[c.family]
    fmts, vals = [], []
    for a, v in zip(c.args, values):
        if a.rule in ('var', 'configs', 'attribs', 'procname') or a.ctype in HANDLES or a.ctype in RAW:
            fmts.append('%p')
            vals.append(f'(const void*)({v[0]})' if a.ctype == 'EGLNativePixmapType' else f'(const void*){v[0]}')
        elif a.rule:
            fmts.append('%p(%u)')
            vals.append(f'(const void*){v[0]}')
            vals.append(f'(unsigned){v[1]}')
        else:
            fmt, cast = SCALARS[a.ctype][2], SCALARS[a.ctype][3]
            fmts.append(fmt)
            vals.append(f'({cast}){v[0]}')
    if c.family in ('gl', 'gl2'):
        before = f'{prefix}{c.name}(' + ''.join(f + ' ' for f in fmts) + ')\\n'
        return (before, vals), (f'{prefix}{c.name}() returned\\n', [])
    if c.family == 'egl':
        before = f'{prefix}{c.name}(' + ', '.join(fmts) + ')\\n'
    else:
        before = f'{prefix}{c.name}(' + ''.join(f'{a.name} {f} ' for a, f in zip(c.args, fmts)) + ')\\n'
    # EGL and control lines repeat the call with its result.
    if c.ret == 'void':
        return (before, vals), (before[:-2] + ' returned\\n', vals)
    if 'string' in c.options:
        result_fmt = ' = %s'
    elif c.ret in HANDLES or c.ret.startswith('__egl'):
        result_fmt = ' = %p'
    else:
        result_fmt = ' = %d' if c.family == 'ctl' else ' = %x'
    return (before, vals), (before[:-2] + result_fmt + '\\n', vals + ['RESULT'])


def gen_decoder(c):
    n = c.name
    out = [f'// {c.opcode} {n}', f'int Decode_{n}(PgaDecodeCall& call) {{']
    if 'notimpl' in c.options:
        # The arguments are not read: the entry point only says that it is not there.
        nulls = ', '.join('{}' for _ in c.args)
        out.append(f'    if (call.trace) PgaDecodeTrace("egl: {n}(...): Not Implemented\\n");')
        out.append(f'    {c.host_call}({nulls});')
        out.append('    return 0;')
        out.append('}')
        return out
    out.append('    PgaCursor& c = call.cursor;')
    values = []  # per argument: (expression passed, wire count expression)
    post = []    # statements after the cursor reads: inputs, outputs
    call_args = []
    for i, a in enumerate(c.args):
        v = f'a{i}'
        if a.rule is None:
            if a.ctype in HANDLES:
                out.append(f'    const {a.ctype} {v} = static_cast<{a.ctype}>(call.Handle(PgaHandleKind::{HANDLES[a.ctype]}, c.U32()));')
            elif a.ctype == 'EGLNativePixmapType':
                out.append(f'    const {a.ctype} {v} = static_cast<{a.ctype}>(c.U32());')
            elif a.ctype in RAW:
                out.append(f'    const {a.ctype} {v} = reinterpret_cast<{a.ctype}>(static_cast<uintptr_t>(c.U32()));')
            else:
                out.append(f'    const {a.ctype} {v} = static_cast<{a.ctype}>(c.{SCALARS[a.ctype][1]}());')
            values.append((v, None))
            call_args.append(v)
        elif a.rule in ('in', 'in0', 'str', 'source', 'ignored', 'data', 'attribs', 'procname'):
            out.append(f'    const PgaBytes w{i} = c.Array();')
            elem = f'alignof({a.pointee})'
            if a.rule in ('in', 'in0'):
                need = re.sub(r'\b(\w+)\(', r'Need::\1(', a.need)
                for j, b in enumerate(c.args):
                    need = re.sub(rf'\b{b.name}\b(?!\()', f'a{j}', need)
                post.append(f'    const auto {v} = static_cast<{a.ctype}>(call.Input(w{i}, {need}, {str(a.rule == "in0").lower()}, {elem}));')
            elif a.rule == 'str':
                post.append(f'    {a.ctype} const {v} = call.String(w{i});')
            elif a.rule == 'source':
                post.append(f'    const GLchar* const {v}[1] = {{call.String(w{i})}};')
                call_args[-1] = '1'  # the joined text is one string
            elif a.rule == 'ignored':
                post.append(f'    {a.ctype} const {v} = nullptr;')
            elif a.rule == 'data':
                post.append(f'    {a.ctype} const {v} = call.Input(w{i}, 0, false, 1);')
                call_args.append(f'static_cast<GLsizei>(w{i}.count)')
            elif a.rule == 'attribs':
                post.append(f'    {a.ctype} const {v} = call.Attribs(w{i});')
            elif a.rule == 'procname':
                post.append(f'    {a.ctype} const {v} = call.ProcName(w{i});')
            values.append((v, f'w{i}.count'))
            call_args.append(v)
        elif a.rule == 'indices':
            out.append(f'    const PgaIndices w{i} = c.Indices();')
            need = f'Need::indices(a1, a2)'
            post.append(f'    const void* {v} = w{i}.count != 0 ? call.Input(w{i}.bytes, {need}, false, 1) : reinterpret_cast<const void*>(static_cast<uintptr_t>(w{i}.offset));')
            values.append((v, f'w{i}.count'))
            call_args.append(v)
        elif a.rule in ('out', 'opt', 'var'):
            if a.rule == 'var':
                out.append(f'    const uint32_t w{i} = 4;')
                need = '4'
            else:
                out.append(f'    const uint32_t w{i} = c.U32();')
                need = re.sub(r'\b(\w+)\(', r'Need::\1(', a.need)
                for j, b in enumerate(c.args):
                    need = re.sub(rf'\b{b.name}\b(?!\()', f'a{j}', need)
            post.append(f'    const size_t o{i} = call.Output(w{i}, {need}, {str(a.rule == "opt").lower()});')
            values.append((v, f'w{i}'))
            call_args.append(v)
        elif a.rule == 'configs':
            out.append(f'    const uint32_t w{i} = c.U32();')
            size_arg = next(j for j, b in enumerate(c.args) if b.name == 'config_size')
            post.append(f'    const size_t o{i} = call.Configs(w{i}, a{size_arg});')
            values.append((v, None))
            call_args.append(v)
    out.append('    if (!c.Ok()) return call.Malformed();')
    # Outputs need every scalar read first (a size may come from a later argument).
    outputs = [i for i, a in enumerate(c.args) if a.rule in ('out', 'opt', 'var', 'configs')]
    out.extend(post)
    out.append('    if (!call.Allocate()) return call.Malformed();')
    for i in outputs:
        a = c.args[i]
        out.append(f'    {a.ctype} const a{i} = static_cast<{a.ctype}>(call.OutputPointer(o{i}));')
    if any(a.ctype in HANDLES for a in c.args):
        out.append(f'    if (call.deadHandle) return call.RefuseDeadHandle("{n}", {max(c.result_bytes, 0)});')
    (before, bvals), (after, avals) = trace_lines(c, values)
    out.append(f'    if (call.trace) PgaDecodeTrace("{before}"{"".join(", " + x for x in bvals)});')
    invocation = f'{c.host_call}({", ".join(call_args)})'
    ret = c.ret
    if ret == 'void':
        out.append(f'    {invocation};')
    elif 'noreply' in c.options:
        out.append(f'    const auto result = {invocation};')
        out.append('    (void)result;')
    else:
        out.append(f'    const auto result = {invocation};')
    avals = [('(const void*)result' if ret in HANDLES or ret.startswith('__egl') else
              '(const char*)result' if 'string' in c.options else '(unsigned)result') if x == 'RESULT' else x
             for x in avals]
    if 'noreply' not in c.options and ret != 'void':
        if 'string' in c.options:
            out.append('    call.ResultString(result);')
        elif ret in HANDLES:
            out.append(f'    call.Result32(PgaHandleId(PgaHandleKind::{HANDLES[ret]}, result));')
        elif ret.startswith('__egl'):
            out.append('    call.Result32(PgaHandleId(PgaHandleKind::Procedure, reinterpret_cast<const void*>(result)));')
        elif ret == 'GLboolean':
            out.append('    call.Result8(result);')
        else:
            out.append('    call.Result32(static_cast<uint32_t>(result));')
    out.append('    call.Send();')
    out.append(f'    if (call.trace) PgaDecodeTrace("{after}"{"".join(", " + x for x in avals)});')
    out.append('    return 0;')
    out.append('}')
    return out


def gen_decoders(commands):
    out = [HEADER, '#include "Opengl/Host/PgaDecodeCall.h"', '#include "Opengl/Host/PgaGlesBackend.h"',
           '#include "Opengl/Host/PgaEglBackend.h"', '#include "Opengl/Host/PgaCtlBackend.h"',
           '#include "Opengl/Common/PgaCommandSizes.h"', '',
           'namespace Need = PgaHostSizes;', '', 'namespace {', '']
    for c in commands:
        if c.decoded:
            out.extend(gen_decoder(c))
            out.append('')
    out.append('}  // namespace')
    out.append('')
    for family, first, last, fn in (('Gles', 2000, 2395, 'PgaDecodeGlesOpcode'), ('Egl', 3000, 3033, 'PgaDecodeEglOpcode'),
                                    ('Ctl', 4001, 4004, 'PgaDecodeCtlOpcode')):
        out.append(f'int {fn}(PgaDecodeCall& call, uint32_t opcode) {{')
        out.append('    switch (opcode) {')
        for c in commands:
            if c.decoded and first <= c.opcode <= last:
                out.append(f'        case {c.opcode}: return Decode_{c.name}(call);')
        out.append('        default: return 1;')
        out.append('    }')
        out.append('}')
        out.append('')
    return '\n'.join(out) + '\n'


# ----------------------------------------------------------------------------------------------------- recording

def gen_recording(commands, recorder_header):
    out = [HEADER, f'#include "{recorder_header}"', '#include "Opengl/Host/PgaGlesBackend.h"',
           '#include "Opengl/Host/PgaEglBackend.h"', '#include "Opengl/Host/PgaCtlBackend.h"',
           '#include "Opengl/Common/PgaCommandSizes.h"', '', 'namespace Need = PgaHostSizes;', '']
    for c in commands:
        if not c.decoded:
            continue
        params = c.backend_params()
        out.append(f'{c.ret} {c.host_call}({params}) {{')
        if c.args:
            out.append(f'    PgaRecordedCall& call = PgaRecorder::Begin("{c.host_call}");')
        else:
            out.append(f'    PgaRecorder::Begin("{c.host_call}");')
        for a in c.args:
            if a.rule is None:
                if a.ctype in HANDLES or a.ctype in RAW:
                    out.append(f'    PgaRecorder::Arg(call, (uint64_t)(uintptr_t){a.name});')
                elif a.ctype in ('GLfloat', 'GLclampf'):
                    out.append(f'    PgaRecorder::ArgFloat(call, {a.name});')
                else:
                    out.append(f'    PgaRecorder::Arg(call, (uint64_t)(int64_t){a.name});')
                continue
            if a.rule in ('in', 'in0'):
                need = re.sub(r'\b(\w+)\(', r'Need::\1(', a.need)
                out.append(f'    PgaRecorder::In(call, {a.name}, {need});')
            elif a.rule == 'data':
                out.append(f'    PgaRecorder::Arg(call, (uint64_t)bytes);')
                out.append(f'    PgaRecorder::In(call, {a.name}, bytes > 0 ? bytes : 0);')
            elif a.rule == 'indices':
                out.append(f'    PgaRecorder::Indices(call, {a.name}, Need::indices(count, type));')
            elif a.rule in ('str', 'procname'):
                out.append(f'    PgaRecorder::Text(call, {a.name});')
            elif a.rule == 'source':
                out.append(f'    PgaRecorder::Text(call, {a.name} != nullptr ? {a.name}[0] : nullptr);')
            elif a.rule == 'ignored':
                out.append(f'    PgaRecorder::In(call, {a.name}, 0);')
            elif a.rule == 'attribs':
                out.append(f'    PgaRecorder::Attribs(call, {a.name});')
            elif a.rule in ('out', 'opt'):
                need = re.sub(r'\b(\w+)\(', r'Need::\1(', a.need)
                out.append(f'    PgaRecorder::Out(call, {a.name}, {need});')
            elif a.rule == 'var':
                out.append(f'    PgaRecorder::Out(call, {a.name}, 4);')
            elif a.rule == 'configs':
                out.append(f'    PgaRecorder::Configs(call, {a.name}, config_size);')
        if c.ret == 'void':
            pass
        elif 'string' in c.options:
            out.append('    return PgaRecorder::StringResult();')
        elif c.ret in HANDLES:
            out.append(f'    return static_cast<{c.ret}>(PgaRecorder::HandleResult(PgaHandleKind::{HANDLES[c.ret]}));')
        elif c.ret.startswith('__egl') or c.ret.endswith('*'):
            out.append(f'    return reinterpret_cast<{c.ret}>(PgaRecorder::PointerResult());')
        else:
            out.append(f'    return static_cast<{c.ret}>(PgaRecorder::Result());')
        out.append('}')
        out.append('')
    return '\n'.join(out) + '\n'


# -------------------------------------------------------------------------------------------------------- client

def gen_client(commands, manual, encoding_header):
    out = [HEADER, f'#include "{encoding_header}"', '', 'namespace Need = PgaClientSizes;', '']
    for c in commands:
        if not c.decoded:
            continue
        params = c.backend_params()
        out.append(f'{c.ret} PgaEncode_{c.name}({params}) {{')
        out.append(f'    PgaClientPacket packet({c.opcode});')
        for a in c.args:
            if a.rule is None:
                if a.ctype in HANDLES or a.ctype in RAW:
                    out.append(f'    packet.Put32(static_cast<uint32_t>((uintptr_t){a.name}));')
                elif a.letter == 'f':
                    out.append(f'    packet.PutFloat({a.name});')
                elif a.letter == 'b':
                    out.append(f'    packet.Put8({a.name});')
                elif a.letter == 's':
                    out.append(f'    packet.Put16({a.name});')
                else:
                    out.append(f'    packet.Put32(static_cast<uint32_t>({a.name}));')
            elif a.rule in ('in', 'in0'):
                need = re.sub(r'\b(\w+)\(', r'Need::\1(', a.need)
                out.append(f'    packet.PutArray({a.name}, {a.name} != nullptr ? {need} : 0);')
            elif a.rule == 'data':
                out.append(f'    packet.PutArray({a.name}, bytes);')
            elif a.rule in ('str', 'procname'):
                out.append(f'    packet.PutText({a.name});')
            elif a.rule == 'source':
                out.append(f'    packet.PutSource({a.name}, length, count);')
            elif a.rule == 'ignored':
                out.append('    packet.PutArray(nullptr, 0);')
            elif a.rule == 'attribs':
                out.append(f'    packet.PutAttribs({a.name});')
            elif a.rule == 'indices':
                out.append(f'    packet.PutIndices(indices, Need::indices(count, type));')
            elif a.rule in ('out', 'opt'):
                need = re.sub(r'\b(\w+)\(', r'Need::\1(', a.need)
                if a.rule == 'opt':
                    need = f'{a.name} != nullptr ? {need} : 0'
                out.append(f'    const uint32_t n_{a.name} = static_cast<uint32_t>({need});')
                out.append(f'    packet.Put32(n_{a.name});')
            elif a.rule == 'configs':
                out.append(f'    packet.Put32({a.name} != nullptr ? 1 : 0);')
        out.append('    packet.Send();')
        for a in c.args:
            if a.rule in ('out', 'opt'):
                out.append(f'    packet.ReadOutput({a.name}, n_{a.name});')
            elif a.rule == 'var':
                out.append(f'    packet.ReadOutput({a.name}, 4);')
            elif a.rule == 'configs':
                out.append(f'    packet.ReadConfigs({a.name}, config_size);')
        rb = c.result_bytes
        if c.ret == 'void':
            pass
        elif 'noreply' in c.options or 'notimpl' in c.options:
            out.append(f'    return {{}};')
        elif rb == -1:
            out.append('    return packet.ReadText();')
        elif c.ret in HANDLES or c.ret.startswith('__egl'):
            out.append(f'    return reinterpret_cast<{c.ret}>(static_cast<uintptr_t>(packet.Read32()));')
        elif rb == 1:
            out.append(f'    return static_cast<{c.ret}>(packet.Read8());')
        else:
            out.append(f'    return static_cast<{c.ret}>(packet.Read32());')
        out.append('}')
        out.append('')
        public = c.family != 'ctl' and c.name not in manual and 'data' not in [a.rule for a in c.args] \
            and not c.name.endswith('Offset')
        if public:
            plain = ', '.join(f'{a.ctype} {a.name}' for a in c.args) or 'void'
            names = ', '.join(a.name for a in c.args)
            api = 'EGLAPIENTRY' if c.family == 'egl' else 'GL_APIENTRY'
            out.append(f'extern "C" {c.ret} {api} {c.name}({plain}) {{ return PgaEncode_{c.name}({names}); }}')
            out.append('')
    return '\n'.join(out) + '\n'


def gen_client_header(commands):
    out = [HEADER, '#pragma once', '']
    for c in commands:
        if c.decoded:
            out.append(f'{c.ret} PgaEncode_{c.name}({c.backend_params()});')
    return '\n'.join(out) + '\n'


# --------------------------------------------------------------------------------------------------- headercheck

def gen_headercheck(commands):
    out = [HEADER, '#include <type_traits>', '', '#include "Opengl/Host/PgaGlesBackend.h"',
           '#include "Opengl/Host/PgaEglBackend.h"', '#include "Opengl/Host/PgaCtlBackend.h"',
           '#define GL_GLEXT_PROTOTYPES 1', '#include <GLES/glext.h>', '']
    for c in commands:
        if not c.decoded or c.family == 'ctl' or 'notimpl' in c.options or any(a.rule == 'data' for a in c.args) \
                or c.name.endswith('Offset'):
            continue
        out.append(f'static_assert(std::is_same_v<decltype(&{c.host_call}), decltype(&::{c.name})>, "{c.name}");')
    return '\n'.join(out) + '\n'


def main():
    table, mode = sys.argv[1], sys.argv[2]
    commands = load(table)
    if mode == 'host':
        outdir = sys.argv[3]
        write(os.path.join(outdir, 'PgaCommandList.cpp'), gen_command_list(commands))
        for family in ('Gles', 'Egl', 'Ctl'):
            write(os.path.join(outdir, f'Pga{family}Backend.inc'), gen_backend_decls(commands, family))
        write(os.path.join(outdir, 'PgaDecoders.cpp'), gen_decoders(commands))
    elif mode == 'recording':
        write(sys.argv[3], gen_recording(commands, sys.argv[4]))
    elif mode == 'client':
        write(sys.argv[3], gen_client(commands, set(sys.argv[5].split(',')), sys.argv[6]))
        write(sys.argv[4], gen_client_header(commands))
    elif mode == 'headercheck':
        write(sys.argv[3], gen_headercheck(commands))
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main()
