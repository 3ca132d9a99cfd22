"use strict";

/**
 * TernvikClient: the browser client of the Ternvik sign service, which listens on
 * https://localhost:45678/ on the user's own computer. Load this script from the service itself
 * (https://localhost:45678/api.js) and call its commands; every command answers asynchronously
 * through the callbacks it is given.
 */
var TernvikClient = {
    /** Signing methods of a sign request item. */
    Method: {
        ANY: 0,
        OpenSSL: 1,
        VelsigPG: 2,
        WinCrypto: 3,
        PKCS7: 4,
        CAdES: 5
    },

    /** Encodings of the text of a sign request item. */
    Encoding: {
        Raw: 0,
        Base64: 1
    },

    apiVersion: 4,
    Version: "2.0 build 202101191227",
    /** What the service offers beyond API version 4: "cades" (Method.CAdES). */
    features: ["cades"],

    isReady: function () {
        return true;
    },

    /**
     * Selects the hash algorithm of later sign requests: "md5", "sha1" or "sha256".
     */
    setHash: function (method) {
        var name = String(method).toLowerCase();
        if (name === "md5" || name === "sha1" || name === "sha256") {
            this._hashAlg = name;
        } else {
            console.log("Error: unknown hash algorithm '" + method + "'.");
        }
        console.log("Selected hash alg: '" + this._hashAlg + "'");
    },

    /**
     * Deprecated since API version 4: use signArray.
     * sign(method, data, onSign, onError) or sign(data, onSign, onError).
     */
    sign: function () {
        var method, data, onSign, onError;
        if (arguments.length === 4) {
            method = arguments[0];
            data = arguments[1];
            onSign = arguments[2];
            onError = arguments[3];
        } else {
            data = arguments[0];
            onSign = arguments[1];
            onError = arguments[2];
        }
        if (!Array.isArray(data)) {
            data = [data];
        }
        var items = [];
        for (var i = 0; i < data.length; i++) {
            if (Array.isArray(data[i])) {
                items.push(data[i]);
            } else {
                items.push([data[i], method, this.Encoding.Raw]);
            }
        }
        var body = { command: "sign", hashAlg: this._hashAlg, data: items };
        this._send({ url: this.url("sign"), body: body }, function (text) {
            var answer = JSON.parse(text);
            console.log("SIGN  =" + JSON.stringify(answer.sign));
            console.log("PARAMS=" + JSON.stringify(answer.params));
            onSign(answer.sign, answer.params);
        }, onError);
    },

    _send: function (obj, onSuccess, onError) {
        if (!this._XHR) {
            this.initialize();
        }
        var xhr = this._XHR;
        // Opening a request object that is still waiting would abort that earlier command.
        if (xhr && xhr.readyState > 0 && xhr.readyState < 4) {
            xhr = this._getXmlHttp();
        }
        xhr.open("POST", obj.url, true);
        xhr.setRequestHeader("Content-Type", "application/json; charset=utf-8");
        xhr.onreadystatechange = function () {
            if (xhr.readyState !== 4) {
                return;
            }
            if (xhr.status === 200) {
                onSuccess(xhr.responseText);
            } else if (onError) {
                onError("Http connection error.\n Code[" + xhr.status + "] " + xhr.statusText);
            }
        };
        var json = JSON.stringify(obj.body);
        console.log(json);
        xhr.send(json);
    },

    initialize: function () {
        if (!this._XHR) {
            this._XHR = this._getXmlHttp();
        }
    },

    url: function (method) {
        return "https://localhost:45678/" + method + "?r=" + Math.random();
    },

    version: function () {
        return this.Version;
    },

    _hashAlg: "",
    _XHR: null,

    _getXmlHttp: function () {
        if (typeof XMLHttpRequest !== "undefined") {
            return new XMLHttpRequest();
        }
        try {
            return new ActiveXObject("Msxml2.XMLHTTP");
        } catch (e) {
        }
        try {
            return new ActiveXObject("Microsoft.XMLHTTP");
        } catch (e) {
        }
        return false;
    },

    /**
     * Signs an array of messages after the user has confirmed the signing in the service's dialog.
     *
     * @param {Array} data the messages; each item either in the array form
     *     [text, method, encoding] or [text, method, encoding, cert], with method a value of
     *     TernvikClient.Method and encoding a value of TernvikClient.Encoding, or in the object form
     *     {data: text, method: method, encoding: encoding, cert: cert}. cert, when given, names the
     *     certificate that should sign. Method.CAdES makes a CAdES-BES signature: the Base64 DER of a
     *     detached CMS SignedData with the signed attributes contentType, messageDigest, signingTime
     *     and signingCertificateV2, carrying the signer's certificate and its intermediates; its hash
     *     is sha256 when md5 or sha1 was selected (params.hash names it), a GOST key's own Streebog.
     * @param {signArraySuccess} onSuccess called with the answer
     * @param {errorCallback} onError called when the service refuses or cannot be reached
     */
    signArray: function (data, onSuccess, onError) {
        var body = { command: "sign", hashAlg: this._hashAlg, data: data };
        this._send({ url: this.url("sign"), body: body }, function (text) {
            onSuccess(JSON.parse(text));
        }, onError);
    },

    /**
     * Lists the certificates that the service can sign with.
     *
     * @param {certificatesSuccess} onSuccess called with the list
     * @param {errorCallback} onError called when the service refuses or cannot be reached
     */
    certificates: function (onSuccess, onError) {
        this._send({ url: this.url("certificates"), body: {} }, function (text) {
            onSuccess(JSON.parse(text));
        }, onError);
    },

    /**
     * Generates a new key pair and its certificate after the user has chosen where to keep them.
     *
     * @param {Object} data the request:
     *     algorithm: "RSA" (an RSA key of 2048 bits);
     *     hash: the hash algorithm of the certificate, such as "sha256";
     *     notBefore, notAfter: the validity as ISO 8601 date and time, such as "2021-01-19T12:27:00";
     *     subject: the subject name, an object whose keys are attribute names (CN, C, description,
     *         emailAddress, GN, L, O, OU, ST, street, SN, title) and whose values are their texts;
     *     serial: the serial number of the certificate, an unsigned 32-bit number;
     *     request: true for a PKCS#10 certificate request of the subject in place of a
     *         certificate; the key then waits for the certificate an authority issues (install).
     * @param {genkeySuccess} onSuccess called with the answer
     * @param {errorCallback} onError called when the service refuses or cannot be reached
     */
    genkey: function (data, onSuccess, onError) {
        this._send({ url: this.url("genkey"), body: data }, function (text) {
            onSuccess(JSON.parse(text));
        }, onError);
    },

    /**
     * Installs a certificate that an authority issued from a request of genkey (data.request true)
     * beside the key that waits for it, after the user confirms it.
     * @param {string} certificate the issued certificate, PEM
     * @param {string[]} chain the authorities' certificates, PEM, one per item (may be empty)
     * @param {installDone} onDone called with the answer
     * @param {errorCallback} onError called when the service refuses or cannot be reached
     */
    install: function (certificate, chain, onDone, onError) {
        this._send({ url: this.url("install"), body: { certificate: certificate, chain: chain || [] } },
            function (text) {
                onDone(JSON.parse(text));
            }, onError);
    }
};

/**
 * Success callback of signArray.
 * @callback signArraySuccess
 * @param {Object|Array} answer when every item used the array form: an object
 *     {sign: [signature, ...], params: {algorithm, cert_body, hash, provider}}, one signature per
 *     message in order; when any item used the object form: an array
 *     [{signature: signature, cert: certificate}, ...], one object per message in order.
 */

/**
 * Success callback of certificates.
 * @callback certificatesSuccess
 * @param {string[]} certificates every certificate the service can sign with, as PEM text
 */

/**
 * Success callback of genkey.
 * @callback genkeySuccess
 * @param {Object} answer {certificate: text}, the new certificate as the key generation returned it;
 *     for a request (data.request true) {certificate: "", request: text}, the PKCS#10 certificate
 *     request of the new key as PEM text (empty when nothing was made)
 */

/**
 * Callback of install.
 * @callback installDone
 * @param {Object} answer {installed: true}, or {installed: false, error: text} when no key waits for
 *     the certificate, the request is not one, or the user declined
 */

/**
 * Error callback of every command.
 * @callback errorCallback
 * @param {string} message "Http connection error.\n Code[<status>] <status text>"
 */
