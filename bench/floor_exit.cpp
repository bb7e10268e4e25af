// SPDX-License-Identifier: Apache-2.0
// The least a command can cost: a static process that only exits.
int main() {
    return 0;
}
