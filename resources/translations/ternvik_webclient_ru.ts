<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>AddOpenSSLKeyDialog</name>
    <message>
        <source>#key_name</source>
        <translation>Имя ключа</translation>
    </message>
    <message>
        <source>Add OpenSSL key/cert</source>
        <translation>Добавить ключ и сертификат OpenSSL</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>Открыть</translation>
    </message>
    <message>
        <source>Open OpenSSL certificate</source>
        <translation>Открыть сертификат OpenSSL</translation>
    </message>
    <message>
        <source>Open OpenSSL private key</source>
        <translation>Открыть закрытый ключ OpenSSL</translation>
    </message>
    <message>
        <source>OpenSSL certificate (*.cer *.crt *.pem)</source>
        <translation>Сертификат OpenSSL (*.cer *.crt *.pem)</translation>
    </message>
    <message>
        <source>OpenSSL key (*.pem *.key)</source>
        <translation>Ключ OpenSSL (*.pem *.key)</translation>
    </message>
    <message>
        <source>Select you certificate</source>
        <translation>Выберите ваш сертификат</translation>
    </message>
    <message>
        <source>Select your private key</source>
        <translation>Выберите ваш закрытый ключ</translation>
    </message>
</context>
<context>
    <name>CertificatePickerDialog</name>
    <message>
        <source>Issued by</source>
        <translation>Кем выдан</translation>
    </message>
    <message>
        <source>Issued to</source>
        <translation>Кому выдан</translation>
    </message>
    <message>
        <source>Provider</source>
        <translation>Провайдер</translation>
    </message>
    <message>
        <source>Select a certificate:</source>
        <translation>Выберите сертификат:</translation>
    </message>
    <message>
        <source>Select certificate</source>
        <translation>Выбор сертификата</translation>
    </message>
    <message>
        <source>Valid to</source>
        <translation>Действителен до</translation>
    </message>
    <message>
        <source>View certificate</source>
        <translation>Показать сертификат</translation>
    </message>
</context>
<context>
    <name>CertificateViewerDialog</name>
    <message>
        <source>Certificate</source>
        <translation>Сертификат</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Подробнее</translation>
    </message>
    <message>
        <source>Field</source>
        <translation>Поле</translation>
    </message>
    <message>
        <source>Value</source>
        <translation>Значение</translation>
    </message>
</context>
<context>
    <name>CertificateInstall</name>
    <message>
        <source>#install_place_files</source>
        <translation>Файлы ключа в папке %1</translation>
    </message>
    <message>
        <source>#install_place_token</source>
        <translation>Ключ на токене %1</translation>
    </message>
    <message>
        <source>#install_place_store</source>
        <translation>Контейнер ключа криптопровайдера %1</translation>
    </message>
    <message>
        <source>#install_key_mismatch</source>
        <translation>Сертификат не подходит к закрытому ключу.</translation>
    </message>
    <message>
        <source>#install_wrong_password</source>
        <translation>Неверный пароль закрытого ключа. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>#install_wrong_pin</source>
        <translation>Неверный PIN-код токена. Попробуйте ещё раз.</translation>
    </message>
</context>
<context>
    <name>CryptoHelper</name>
    <message>
        <source>#token_pin_wrong</source>
        <translation>Неверный PIN-код токена.</translation>
    </message>
    <message>
        <source>#token_pin_locked</source>
        <translation>PIN-код токена заблокирован: превышено число попыток ввода. Обратитесь к администратору для разблокировки.</translation>
    </message>
    <message>
        <source>#token_pin_must_change</source>
        <translation>PIN-код токена необходимо сменить перед использованием.</translation>
    </message>
    <message>
        <source>#token_not_present</source>
        <translation>Токен с ключом этого сертификата не подключён.</translation>
    </message>
    <message>
        <source>#token_not_answering</source>
        <translation>Токен не отвечает.</translation>
    </message>
    <message>
        <source>#token_key_not_found</source>
        <translation>Закрытый ключ сертификата не найден на токене</translation>
    </message>
    <message>
        <source>#cert_not_valid</source>
        <translation>Сертификат недействителен (%1)</translation>
    </message>
    <message>
        <source>#not_valid_cert_time</source>
        <translation>Срок действия сертификата истёк. Создайте новый сертификат и передайте его оператору сервиса для регистрации.</translation>
    </message>
    <message>
        <source>CertFindCertificateInStore not found.</source>
        <translation>Сертификат не найден в хранилище.</translation>
    </message>
    <message>
        <source>CryptAcquireCertificatePrivateKey() failed</source>
        <translation>Не удалось получить доступ к закрытому ключу сертификата.</translation>
    </message>
    <message>
        <source>CryptCreateHash() failed</source>
        <translation>Не удалось создать объект хеширования.</translation>
    </message>
    <message>
        <source>CryptHashData() failed</source>
        <translation>Не удалось вычислить хеш данных.</translation>
    </message>
    <message>
        <source>CryptSignHash() sign failed</source>
        <translation>Не удалось подписать хеш.</translation>
    </message>
    <message>
        <source>Error open store: %1</source>
        <translation>Ошибка открытия хранилища: %1</translation>
    </message>
    <message>
        <source>Failed verify cert.</source>
        <translation>Ваш сертификат недействителен. Создайте новый сертификат и передайте его на регистрацию.</translation>
    </message>
    <message>
        <source>GetSignLength: CryptSignHash failed.</source>
        <translation>Не удалось определить длину подписи.</translation>
    </message>
    <message>
        <source>Not enought memory in buffer.</source>
        <translation>Недостаточно места в буфере.</translation>
    </message>
    <message>
        <source>Select Certificate UI failed.</source>
        <translation>Не удалось открыть окно выбора сертификата.</translation>
    </message>
    <message>
        <source>The certificate does not have the specified property</source>
        <translation>У сертификата нет указанного свойства</translation>
    </message>
    <message>
        <source>The chain could not be created.</source>
        <translation>Не удалось построить цепочку сертификатов.</translation>
    </message>
    <message>
        <source>The engine creation function failed.</source>
        <translation>Не удалось создать механизм построения цепочки сертификатов.</translation>
    </message>
    <message>
        <source>Unable to load certificate</source>
        <translation>Не удалось загрузить сертификат</translation>
    </message>
    <message>
        <source>VerifyCertificate failed.</source>
        <translation>Ваш сертификат недействителен. Создайте новый сертификат и передайте его на регистрацию.</translation>
    </message>
</context>
<context>
    <name>Genkey</name>
    <message>
        <source>#generate_key</source>
        <translation>Создание ключа</translation>
    </message>
    <message>
        <source>#keys_saved</source>
        <translation>Ключ создан. Файлы сохранены в папку: %1</translation>
    </message>
    <message>
        <source>#invalid_pin</source>
        <translation>Неверный PIN-код токена</translation>
    </message>
    <message>
        <source>No key can be made with the provider %1.</source>
        <translation>Провайдер %1 не может создать ключ.</translation>
    </message>
    <message>
        <source>The certificate for the new key cannot be made in the store: %1</source>
        <translation>Не удалось создать сертификат нового ключа в хранилище: %1</translation>
    </message>
    <message>
        <source>The token %1 is not connected.</source>
        <translation>Токен %1 не подключён.</translation>
    </message>
</context>
<context>
    <name>GenkeyDialog</name>
    <message>
        <source>#genkey_site</source>
        <translation>Ключ запрашивает: %1</translation>
    </message>
    <message>
        <source>#genkey_subject</source>
        <translation>Сертификат на имя: %1</translation>
    </message>
    <message>
        <source>#genkey_folder</source>
        <translation>Файлы ключа будут сохранены в папку: %1</translation>
    </message>
    <message>
        <source>#cert_key_generation</source>
        <translation>Создание ключа и сертификата</translation>
    </message>
    <message>
        <source>#create</source>
        <translation>Создать</translation>
    </message>
    <message>
        <source>#crypto_provider</source>
        <translation>Криптопровайдер</translation>
    </message>
    <message>
        <source>#file</source>
        <translation>Файлы на диске</translation>
    </message>
    <message>
        <source>#file_info</source>
        <translation>Ключ, сертификат и контейнер PFX будут созданы в папке на диске.</translation>
    </message>
    <message>
        <source>#password</source>
        <translation>Пароль</translation>
    </message>
    <message>
        <source>#password2</source>
        <translation>Повторите пароль</translation>
    </message>
    <message>
        <source>#password_empty</source>
        <translation>Задайте пароль закрытого ключа: без пароля ключ не сохраняется.</translation>
    </message>
    <message>
        <source>#password_check</source>
        <translation>Проверка пароля</translation>
    </message>
    <message>
        <source>#password_not_equal</source>
        <translation>Пароли не совпадают</translation>
    </message>
    <message>
        <source>#prkey_password</source>
        <translation>Пароль закрытого ключа</translation>
    </message>
    <message>
        <source>#save_place</source>
        <translation>Место создания ключа</translation>
    </message>
    <message>
        <source>#token_info</source>
        <translation>Ключ будет создан на токене, сертификат — в папке на диске и в хранилище сертификатов.</translation>
    </message>
    <message>
        <source>#token_password</source>
        <translation>PIN-код токена</translation>
    </message>
    <message>
        <source>#windows</source>
        <translation>Хранилище сертификатов</translation>
    </message>
    <message>
        <source>#windows_info</source>
        <translation>Ключ и сертификат будут созданы в хранилище сертификатов.</translation>
    </message>
    <message>
        <source>Private key password</source>
        <translation>Пароль закрытого ключа</translation>
    </message>
</context>
<context>
    <name>InstallCertificateDialog</name>
    <message>
        <source>#install_title</source>
        <translation>Установить сертификат?</translation>
    </message>
    <message>
        <source>#install</source>
        <translation>Установить</translation>
    </message>
    <message>
        <source>#install_site</source>
        <translation>Сертификат передаёт: %1</translation>
    </message>
    <message>
        <source>#install_subject</source>
        <translation>Владелец:</translation>
    </message>
    <message>
        <source>#install_issuer</source>
        <translation>Издатель:</translation>
    </message>
    <message>
        <source>#install_validity</source>
        <translation>Действителен:</translation>
    </message>
    <message>
        <source>#install_period</source>
        <translation>с %1 по %2 (UTC)</translation>
    </message>
    <message>
        <source>#install_place</source>
        <translation>Ключ:</translation>
    </message>
    <message>
        <source>#install_password</source>
        <translation>Пароль ключа:</translation>
    </message>
    <message>
        <source>#install_pin</source>
        <translation>PIN-код токена:</translation>
    </message>
</context>
<context>
    <name>OpenSSLSigner</name>
    <message>
        <source>Error open file '%1'.</source>
        <translation>Ошибка открытия файла '%1'.</translation>
    </message>
    <message>
        <source>Not found parameter %1.</source>
        <translation>Не найден параметр %1.</translation>
    </message>
</context>
<context>
    <name>platform::CertificateViewerDialog</name>
    <message>
        <source> (critical)</source>
        <translation> (критическое)</translation>
    </message>
    <message>
        <source>%1 (%2 bits)</source>
        <translation>%1 (%2 бит)</translation>
    </message>
    <message>
        <source>Issuer</source>
        <translation>Издатель</translation>
    </message>
    <message>
        <source>Public key</source>
        <translation>Открытый ключ</translation>
    </message>
    <message>
        <source>SHA-1 fingerprint</source>
        <translation>Отпечаток SHA-1</translation>
    </message>
    <message>
        <source>SHA-256 fingerprint</source>
        <translation>Отпечаток SHA-256</translation>
    </message>
    <message>
        <source>Serial number</source>
        <translation>Серийный номер</translation>
    </message>
    <message>
        <source>Signature algorithm</source>
        <translation>Алгоритм подписи</translation>
    </message>
    <message>
        <source>Subject</source>
        <translation>Владелец</translation>
    </message>
    <message>
        <source>Valid from</source>
        <translation>Действителен с</translation>
    </message>
    <message>
        <source>Valid to</source>
        <translation>Действителен до</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Версия</translation>
    </message>
</context>
<context>
    <name>platform::gost</name>
    <message>
        <source>GOST algorithms are not available: the GOST module (libengine-gost-openssl) is not installed.</source>
        <translation>Алгоритмы ГОСТ недоступны: модуль ГОСТ (libengine-gost-openssl) не установлен.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>#approve_site</source>
        <translation>Сайт %1 просит доступ к службе подписи: список ваших сертификатов, подпись и создание ключей.

Разрешить этому сайту пользоваться службой?</translation>
    </message>
    <message>
        <source>#token_pin_count_low</source>
        <translation>Внимание: ранее был введён неверный PIN-код токена. Число оставшихся попыток невелико.</translation>
    </message>
    <message>
        <source>#token_pin_final_try</source>
        <translation>Внимание: осталась последняя попытка ввода PIN-кода токена. Следующая ошибка заблокирует его.</translation>
    </message>
    <message>
        <source>#token_pin_blocked</source>
        <translation>PIN-код токена заблокирован.</translation>
    </message>
    <message>
        <source>#not_offered</source>
        <translation>Сайты не видят этот сертификат: %1</translation>
    </message>
    <message>
        <source>#chain_issuer_unknown</source>
        <translation>центр сертификации «%1», выдавший «%2», не входит в доверенные, и его сертификата нет среди промежуточных. Если это корневой центр, добавьте его в доверенные командой «ternvik-store add-root ФАЙЛ»; если промежуточный — командой «ternvik-store add-ca ФАЙЛ» или допишите его в файл сертификата после вашего сертификата.</translation>
    </message>
    <message>
        <source>#chain_root_untrusted</source>
        <translation>корневой центр сертификации «%1» не входит в доверенные. Если вы ему доверяете, добавьте его сертификат командой «ternvik-store add-root ФАЙЛ».</translation>
    </message>
    <message>
        <source>#chain_expired</source>
        <translation>срок действия сертификата истёк.</translation>
    </message>
    <message>
        <source>#chain_authority_expired</source>
        <translation>истёк срок действия сертификата центра сертификации «%1».</translation>
    </message>
    <message>
        <source>#chain_not_yet_valid</source>
        <translation>срок действия сертификата ещё не начался.</translation>
    </message>
    <message>
        <source>#chain_authority_not_yet_valid</source>
        <translation>срок действия сертификата центра сертификации «%1» ещё не начался.</translation>
    </message>
    <message>
        <source>#chain_invalid</source>
        <translation>сертификат не прошёл проверку (%1).</translation>
    </message>
    <message>
        <source>#add_trusted_host</source>
        <translation>Для корректной работы программы https-адрес вашего терминала (узел %1) необходимо добавить в надёжные сайты браузера. Добавить?</translation>
    </message>
    <message>
        <source>#add_trusted_host_title</source>
        <translation>Внимание</translation>
    </message>
    <message>
        <source>#cert_location</source>
        <translation>Расположение сертификата</translation>
    </message>
    <message>
        <source>#cert_not_found</source>
        <translation>Внимание: закрытый ключ этого сертификата недоступен. Вставьте токен или добавьте ключ в хранилище сертификатов.</translation>
    </message>
    <message>
        <source>#cert_not_valid</source>
        <translation>Сертификат недействителен (%1)</translation>
    </message>
    <message>
        <source>#error_load_x509</source>
        <translation>Ошибка загрузки сертификата '%1'</translation>
    </message>
    <message>
        <source>#error_open_file</source>
        <translation>Ошибка чтения файла '%1'</translation>
    </message>
    <message>
        <source>#file_not_found</source>
        <translation>Файл не найден: '%1'</translation>
    </message>
    <message>
        <source>#fingerprint</source>
        <translation>Отпечаток</translation>
    </message>
    <message>
        <source>#new_server_cert</source>
        <translation>Перевыпустить локальный сертификат</translation>
    </message>
    <message>
        <source>#no_tray_notice</source>
        <translation>Значка в области уведомлений на этом рабочем столе нет. Настройки подписи открываются из меню приложений: «Сервис подписи Ternvik» → «Настройки подписи» (или повторным запуском «Сервис подписи Ternvik»).</translation>
    </message>
    <message>
        <source>#openssl_bad_password</source>
        <translation>OpenSSL: неверный пароль</translation>
    </message>
    <message>
        <source>#outdated</source>
        <translation>Срок действия истёк</translation>
    </message>
    <message>
        <source>#preparing_certificate</source>
        <translation>Подготовка сертификата службы…</translation>
    </message>
    <message>
        <source>#quit</source>
        <translation>Закрыть</translation>
    </message>
    <message>
        <source>#select_cert</source>
        <translation>Выбрать сертификат</translation>
    </message>
    <message>
        <source>#service_name</source>
        <translation>Сервис подписи Ternvik</translation>
    </message>
    <message>
        <source>#show_cert</source>
        <translation>Показать сертификат</translation>
    </message>
    <message>
        <source>#show_log</source>
        <translation>Открыть журналы</translation>
    </message>
    <message>
        <source>#subject</source>
        <translation>Владелец</translation>
    </message>
    <message>
        <source>#use_time_not_after</source>
        <translation>Действителен до</translation>
    </message>
    <message>
        <source>#use_time_not_before</source>
        <translation>Действителен с</translation>
    </message>
    <message>
        <source>#version</source>
        <translation>Версия: %1</translation>
    </message>
    <message>
        <source>Broken / Invalid</source>
        <translation>Повреждён / недействителен</translation>
    </message>
    <message>
        <source>Undefined</source>
        <translation>Не определено</translation>
    </message>
</context>
<context>
    <name>SignDialog</name>
    <message>
        <source>#wrong_password</source>
        <translation>Неверный пароль. Осталось попыток: %1</translation>
    </message>
    <message>
        <source>#approved_sites</source>
        <translation>Сайты, которым разрешён доступ</translation>
    </message>
    <message>
        <source>#remove_site</source>
        <translation>Удалить</translation>
    </message>
    <message>
        <source>#this_computer</source>
        <translation>этот компьютер</translation>
    </message>
    <message>
        <source>#unknown_site</source>
        <translation>неизвестный сайт</translation>
    </message>
    <message>
        <source>#request_site</source>
        <translation>Подпись запрашивает: %1</translation>
    </message>
    <message>
        <source>#request_count</source>
        <translation>Сообщений к подписи: %1</translation>
    </message>
    <message>
        <source>#message_text</source>
        <translation>%1. Текст: %2</translation>
    </message>
    <message>
        <source>#message_decoded_text</source>
        <translation>%1. Текст (Base64): %2</translation>
    </message>
    <message>
        <source>#message_data</source>
        <translation>%1. Данные: %2 байт, SHA-256 %3</translation>
    </message>
    <message>
        <source>#message_not_base64</source>
        <translation>%1. Не в кодировке Base64, не будет подписано</translation>
    </message>
    <message>
        <source>#configuration</source>
        <translation>Настройка</translation>
    </message>
    <message>
        <source>#delete</source>
        <translation>Удалить</translation>
    </message>
    <message>
        <source>#information</source>
        <translation>Сведения</translation>
    </message>
    <message>
        <source>#minutes</source>
        <translation>мин.</translation>
    </message>
    <message>
        <source>#remember_password</source>
        <translation>Запомнить пароль на</translation>
    </message>
    <message>
        <source>#show_cert</source>
        <translation>Показать сертификат</translation>
    </message>
    <message>
        <source>#sign_certificate</source>
        <translation>Сертификат подписи</translation>
    </message>
    <message>
        <source>Add from disk</source>
        <translation>Добавить с диска</translation>
    </message>
    <message>
        <source>Add from storage</source>
        <translation>Добавить из хранилища</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>Подтвердить</translation>
    </message>
    <message>
        <source>Current cetificate</source>
        <translation>Текущий сертификат</translation>
    </message>
    <message>
        <source>Error select certificate</source>
        <translation>Ошибка выбора сертификата</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Пароль</translation>
    </message>
    <message>
        <source>Sign</source>
        <translation>Подписать</translation>
    </message>
    <message>
        <source>Sign message</source>
        <translation>Подписание сообщения</translation>
    </message>
    <message>
        <source>info...</source>
        <translation>не выбран</translation>
    </message>
</context>
<context>
    <name>SiteQuestion</name>
    <message>
        <source>#yes</source>
        <translation>Да</translation>
    </message>
    <message>
        <source>#no</source>
        <translation>Нет</translation>
    </message>
</context>
<context>
    <name>Ternvik::Signer</name>
    <message>
        <source>Sign error</source>
        <translation>Ошибка подписи</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation>Неизвестная ошибка</translation>
    </message>
</context>
<context>
    <name>WindowsSigner</name>
    <message>
        <source>Not found parameter %1.</source>
        <translation>Не найден параметр %1.</translation>
    </message>
    <message>
        <source>Sign error: %1.</source>
        <translation>Ошибка подписи: %1.</translation>
    </message>
</context>
</TS>
